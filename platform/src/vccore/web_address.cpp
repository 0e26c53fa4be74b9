// vcFile's http(s):// source: libcurl's multi interface, so that the body is pulled piece by piece as
// it arrives.
#include <curl/curl.h>

#include <mutex>
#include <string>

#include "platform/src/internal.h"
#include "platform/src/vccore/source.h"

namespace {

void initialiseCurl()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// An http(s):// body through a multi handle of one transfer, driven only when the reader needs
// more, so at most what one poll delivers (and never more than kHighWater) waits in memory.
struct WebAddress : vcFile::Impl {
    static constexpr size_t kHighWater = 1 << 20;

    WebAddress(const std::string& address, const vcWebTarget* target) : url(address)
    {
        initialiseCurl();
        errorBuffer[0] = '\0';
        easy = curl_easy_init();
        multi = curl_multi_init();
        if (easy == nullptr || multi == nullptr) {
            fail("cannot start a transfer of " + url);
            return;
        }
        long connectMs = vtl::detail::settingNumber("COR_HTTP_CONNECT_TIMEOUT_MS", 5000);
        long totalMs = vtl::detail::settingNumber("COR_HTTP_TIMEOUT_MS", 30000);
        curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
        curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
        // The addresses read here name this server itself: no proxy from the environment.
        curl_easy_setopt(easy, CURLOPT_PROXY, "");
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, connectMs);
        curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, totalMs);
        curl_easy_setopt(easy, CURLOPT_USERAGENT, "vcFile/1.0");
        curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorBuffer);
        curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &WebAddress::onHeader);
        curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &WebAddress::onData);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
        if (target != nullptr && !aim(*target))
            return;
        if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
            fail("cannot start a transfer of " + url);
            return;
        }
        added = true;
        // Wait for the status, so that a refused connection or an error status is known at Open.
        while (!headersDone && !finished && !failed)
            fill(true);
    }

    // Sends every connection to the target's address and sets its header and key; false (and failed)
    // when the target cannot be used.
    bool aim(const vcWebTarget& target)
    {
        if (target.connectAddress != nullptr) {
            std::string address = target.connectAddress;
            if (address.empty() || address.find_first_not_of("0123456789abcdefABCDEF.:") != std::string::npos ||
                target.connectPort == 0 || target.connectPort > 65535) {
                fail("no local address to read " + url + " from");
                return false;
            }
            if (address.find(':') != std::string::npos)
                address = "[" + address + "]";
            connectTo = curl_slist_append(nullptr, ("::" + address + ":" + std::to_string(target.connectPort)).c_str());
            curl_easy_setopt(easy, CURLOPT_CONNECT_TO, connectTo);
        }
        if (target.header != nullptr) {
            headers = curl_slist_append(nullptr, target.header);
            curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
        }
        answeredStatus = target.answeredStatus;
        if (target.pinnedPublicKey != nullptr) {
            // The pinned key is the identity: no authority signs a server's view of its own socket,
            // and the request's host name need not be among the certificate's names.
            curl_easy_setopt(easy, CURLOPT_PINNEDPUBLICKEY, target.pinnedPublicKey);
            curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 0L);
            curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L);
        }
        return true;
    }

    ~WebAddress() override
    {
        if (added)
            curl_multi_remove_handle(multi, easy);
        if (easy)
            curl_easy_cleanup(easy);
        if (multi)
            curl_multi_cleanup(multi);
        curl_slist_free_all(connectTo);
        curl_slist_free_all(headers);
    }

    static size_t onHeader(char* data, size_t size, size_t count, void* self)
    {
        auto* me = static_cast<WebAddress*>(self);
        size_t bytes = size * count;
        if (bytes <= 2 && (bytes == 0 || data[0] == '\r' || data[0] == '\n')) {  // the blank line
            long status = 0;
            curl_easy_getinfo(me->easy, CURLINFO_RESPONSE_CODE, &status);
            if (status >= 200) {
                me->status = status;
                if (me->answeredStatus != nullptr)
                    *me->answeredStatus = status;
                me->headersDone = true;
                me->progressed = true;
                if (status > 299) {
                    me->statusRejected = true;
                    return 0;  // ends the transfer: the body of an error answer is not wanted
                }
            }
        }
        return bytes;
    }

    static size_t onData(char* data, size_t size, size_t count, void* self)
    {
        auto* me = static_cast<WebAddress*>(self);
        size_t bytes = size * count;
        if (me->available() >= kHighWater) {
            me->paused = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        me->pending.append(data, bytes);
        me->progressed = true;
        return bytes;
    }

    void fill(bool wait) override
    {
        if (finished || failed)
            return;
        if (paused && available() < kHighWater / 2) {
            paused = false;
            curl_easy_pause(easy, CURLPAUSE_CONT);
        }
        progressed = false;
        for (;;) {
            int running = 0;
            CURLMcode code = curl_multi_perform(multi, &running);
            if (code != CURLM_OK) {
                fail("failed to read " + url + ": " + curl_multi_strerror(code));
                return;
            }
            collect();
            if (finished || failed || progressed || !wait || paused)
                return;
            code = curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
            if (code != CURLM_OK) {
                fail("failed to read " + url + ": " + curl_multi_strerror(code));
                return;
            }
        }
    }

    // Takes the transfer's end, when it has come.
    void collect()
    {
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
            if (message->msg != CURLMSG_DONE)
                continue;
            CURLcode result = message->data.result;
            if (statusRejected || (result == CURLE_OK && (status < 200 || status > 299))) {
                if (status == 0)
                    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
                fail("failed to read " + url + ": HTTP status " + std::to_string(status));
            } else if (result != CURLE_OK) {
                std::string reason = errorBuffer[0] ? errorBuffer : curl_easy_strerror(result);
                fail("failed to read " + url + ": " + reason);
            } else {
                finished = true;
            }
        }
    }

    std::string url;
    curl_slist* connectTo = nullptr;
    curl_slist* headers = nullptr;
    CURL* easy = nullptr;
    CURLM* multi = nullptr;
    bool added = false;
    bool headersDone = false;
    bool statusRejected = false;
    bool progressed = false;
    bool paused = false;
    long status = 0;
    long* answeredStatus = nullptr;
    char errorBuffer[CURL_ERROR_SIZE];
};

}  // namespace

vcFile::Impl* vccore::open_web_address(const std::string& address, const vcWebTarget* target)
{
    return new WebAddress(address, target);
}
