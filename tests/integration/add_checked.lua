-- wrk: POST the Versioned service's add of 20 and 22 and count every answer that is not a 200
-- carrying the sum 42. done() prints "answers=N wrong=M" for the test to read. With WRK_CLOSE=1 each
-- request goes on a connection of its own (Connection: close).
wrk.method = "POST"
wrk.body = '<?xml version="1.0" encoding="UTF-8"?>' ..
    '<SOAP-ENV:Envelope xmlns:SOAP-ENV="http://schemas.xmlsoap.org/soap/envelope/" ' ..
    'xmlns:ver="urn:versioned.example:service"><SOAP-ENV:Body>' ..
    '<ver:add><a>20</a><b>22</b></ver:add></SOAP-ENV:Body></SOAP-ENV:Envelope>'
wrk.headers["Content-Type"] = "text/xml; charset=utf-8"
wrk.headers["SOAPAction"] = '""'
if os.getenv("WRK_CLOSE") == "1" then
    wrk.headers["Connection"] = "close"
end

local threads = {}

function setup(thread)
    table.insert(threads, thread)
end

function init(args)
    answers = 0
    wrong = 0
end

function response(status, headers, body)
    answers = answers + 1
    if status ~= 200 or not string.find(body, "<result>42</result>", 1, true) then
        wrong = wrong + 1
    end
end

function done(summary, latency, requests)
    local answers, wrong = 0, 0
    for _, thread in ipairs(threads) do
        answers = answers + thread:get("answers")
        wrong = wrong + thread:get("wrong")
    end
    io.write(string.format("answers=%d wrong=%d\n", answers, wrong))
end
