-- wrk: the request of post.lua (or a GET without WRK_BODY_FILE) at a fixed offered rate: WRK_RATE
-- requests/s over WRK_THREADS threads. Each thread keeps a schedule of its own and holds every
-- connection's next request until its slot; a late answer's slot is taken at once, so the rate holds
-- on average as long as the server keeps up.
local ffi = require("ffi")
ffi.cdef [[
typedef struct { long tv_sec; long tv_nsec; } paced_timespec;
int clock_gettime(int clock, paced_timespec* now);
]]
local now = ffi.new("paced_timespec")
local function now_ms()
   ffi.C.clock_gettime(1, now) -- CLOCK_MONOTONIC
   return tonumber(now.tv_sec) * 1000 + tonumber(now.tv_nsec) / 1e6
end

local path = os.getenv("WRK_BODY_FILE")
if path and path ~= "" then
   local file = assert(io.open(path, "rb"))
   wrk.method = "POST"
   wrk.body = file:read("*a")
   file:close()
   wrk.headers["Content-Type"] = "text/xml; charset=utf-8"
   wrk.headers["SOAPAction"] = '""'
end

local interval = 1000 * tonumber(os.getenv("WRK_THREADS")) / tonumber(os.getenv("WRK_RATE"))
local next_slot = nil

function delay()
   local t = now_ms()
   if next_slot == nil or next_slot < t - 1000 then
      next_slot = t -- the first request, or after a second behind: no burst to catch up
   end
   next_slot = next_slot + interval
   local wait = next_slot - t
   if wait < 0 then
      return 0
   end
   return wait
end
