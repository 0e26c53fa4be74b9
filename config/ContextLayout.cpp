// The offsets of the fields the module reads, as a library reports them or as the module's header
// gives them for gSOAP's default build, and the check of the latter on the library's own soap_init.
#include "config/ContextLayout.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace {

// The module's header places the fields of a struct soap with the kit's tables.
ContextLayout make_module_layout()
{
    ContextLayout layout{};
    layout.soap_size = sizeof(struct soap);
    layout.block_size = SOAP_CONTEXT_PREFIX_SIZE + sizeof(struct soap);
    layout.buffer_offset = offsetof(struct soap, buf);
    layout.buffer_size = sizeof(soap::buf);
    layout.text_size = sizeof(soap::endpoint);
    const SoapContextFields own = SOAP_CONTEXT_FIELDS_OF_THIS_BUILD;
    const size_t offsets[kContextFields] = {
        own.state,     own.version,    own.mode,       own.imode,    own.omode,    own.maxlevel,
        own.maxlength, own.maxoccurs,  own.namespaces, own.user,     own.fposthdr, own.fparse,
        own.fparsehdr, own.fsend,      own.frecv,      own.endpoint, own.path,     own.host,
        own.port,      own.proxy_port, own.status,     own.error,
    };
    memcpy(layout.offset, offsets, sizeof offsets);
    layout.reported = true;
    return layout;
}

const ContextLayout g_module_layout = make_module_layout();

// The fields before the first table keep their place whatever the tables; those after it move with them.
constexpr size_t kTablesEnd = offsetof(struct soap, pblk);
constexpr size_t kSecondTable = offsetof(struct soap, mht);

static_assert(offsetof(struct soap, namespaces) < offsetof(struct soap, nlist) &&
                  offsetof(struct soap, maxoccurs) < offsetof(struct soap, nlist),
              "the head fields lie before the tables");
static_assert(offsetof(struct soap, user) >= kTablesEnd && offsetof(struct soap, error) < kSecondTable &&
                  offsetof(struct soap, buf) < offsetof(struct soap, endpoint),
              "the other fields lie between the first tables and mht, the address texts after buf");

void say(char* what, size_t what_size, const std::string& text)
{
    if (what != nullptr && what_size > 0)
        snprintf(what, what_size, "%s", text.c_str());
}

std::string number(size_t n)
{
    return std::to_string(n);
}

// Every field lies inside the struct the library reports.
bool fields_fit(const SoapContextFields& f)
{
    const size_t offsets[] = {f.state,     f.version,    f.mode,       f.imode,    f.omode,  f.maxlevel,  f.maxlength,
                              f.maxoccurs, f.namespaces, f.user,       f.fposthdr, f.fparse, f.fparsehdr, f.fsend,
                              f.frecv,     f.port,       f.proxy_port, f.status,   f.error};
    for (size_t offset : offsets) {
        if (offset + sizeof(void*) > f.soap_size)
            return false;
    }
    const size_t texts[] = {f.endpoint, f.path, f.host};
    for (size_t offset : texts) {
        if (f.text_size == 0 || offset + f.text_size > f.soap_size)
            return false;
    }
    return f.buf_size > 0 && f.buf_offset + f.buf_size <= f.soap_size;
}

}  // namespace

const ContextLayout& module_context_layout()
{
    return g_module_layout;
}

bool context_layout_of(const SoapContextFields* fields, const SoapContextLayout* tables, ContextLayout* layout,
                       char* what, size_t what_size)
{
    if (fields != nullptr) {
        if (fields->fields_size < sizeof(SoapContextFields) || !fields_fit(*fields)) {
            say(what, what_size,
                "its apache_soap_context_fields (" + number(fields->fields_size) + " bytes) names fields outside its " +
                    number(fields->soap_size) + "-byte struct soap");
            return false;
        }
        ContextLayout found{};
        found.soap_size = fields->soap_size;
        found.block_size = SOAP_CONTEXT_PREFIX_SIZE + fields->soap_size;
        found.buffer_offset = fields->buf_offset;
        found.buffer_size = fields->buf_size;
        found.text_size = fields->text_size;
        const size_t offsets[kContextFields] = {
            fields->state,    fields->version,   fields->mode,      fields->imode,      fields->omode,
            fields->maxlevel, fields->maxlength, fields->maxoccurs, fields->namespaces, fields->user,
            fields->fposthdr, fields->fparse,    fields->fparsehdr, fields->fsend,      fields->frecv,
            fields->endpoint, fields->path,      fields->host,      fields->port,       fields->proxy_port,
            fields->status,   fields->error,
        };
        memcpy(found.offset, offsets, sizeof offsets);
        found.reported = true;
        *layout = found;
        return true;
    }

    // Only table sizes, or nothing (gSOAP's defaults): the module's header with the tables moved.
    const auto entries = [](size_t id_hash, size_t ptr_hash) {
        return static_cast<ptrdiff_t>(id_hash) + static_cast<ptrdiff_t>(ptr_hash);
    };
    const ptrdiff_t pointer = static_cast<ptrdiff_t>(sizeof(void*));
    const ptrdiff_t module_size = static_cast<ptrdiff_t>(sizeof(struct soap));
    const SoapContextLayout fallback = {
        static_cast<size_t>(
            module_size + (entries(kGsoapDefaultIdHash, kGsoapDefaultPtrHash) - entries(kModuleIdHash, kModulePtrHash) +
                           static_cast<ptrdiff_t>(kGsoapDefaultPtrHash) - static_cast<ptrdiff_t>(kModulePtrHash)) *
                              pointer),
        kGsoapDefaultIdHash, kGsoapDefaultPtrHash};
    const SoapContextLayout& r = tables != nullptr ? *tables : fallback;
    const ptrdiff_t shift = (entries(r.id_hash, r.ptr_hash) - entries(kModuleIdHash, kModulePtrHash)) * pointer;
    const ptrdiff_t mht_shift = (static_cast<ptrdiff_t>(r.ptr_hash) - static_cast<ptrdiff_t>(kModulePtrHash)) * pointer;
    if (r.ptr_hash == 0 || static_cast<ptrdiff_t>(r.soap_size) != module_size + shift + mht_shift) {
        say(what, what_size,
            "its struct soap of " + number(r.soap_size) + " bytes is not one of tables of " + number(r.id_hash) +
                " and " + number(r.ptr_hash) + " entries");
        return false;
    }
    ContextLayout found = g_module_layout;
    found.soap_size = r.soap_size;
    found.block_size = SOAP_CONTEXT_PREFIX_SIZE + r.soap_size;
    found.buffer_offset = static_cast<size_t>(static_cast<ptrdiff_t>(found.buffer_offset) + shift);
    for (int f = kFieldUser; f < kContextFields; ++f)
        found.offset[f] = static_cast<size_t>(static_cast<ptrdiff_t>(found.offset[f]) + shift);
    found.reported = false;
    *layout = found;
    return true;
}

namespace {

// Libraries confirmed in this process, by their soap_init: a list merged for one request is loaded
// for that request, and the check runs the library's soap_init, so it is made once per library.
struct Confirmed {
    ServiceSlot soap_init;
    size_t block_size;
    bool confirmed;
    char differs[384];
};
std::mutex g_confirmed_lock;
Confirmed g_confirmed[64];
size_t g_confirmed_count = 0;

// A library whose struct soap is larger than the layout writes past its end: the probe has room
// for that, so that the library's soap_init only ever writes into memory of the probe's own.
constexpr size_t kProbeRoom = 4u << 20;

template <typename T>
T read_at(const char* soap, size_t offset)
{
    T value;
    memcpy(&value, soap + offset, sizeof value);
    return value;
}

bool probe(const ServiceInterface& service, const ContextLayout& layout, std::string* differs)
{
    const size_t size = layout.block_size + kProbeRoom;
    char* memory = static_cast<char*>(calloc(1, size));
    if (memory == nullptr) {
        *differs = "no memory for the check";
        return false;
    }
    SoapContextBlock* block = reinterpret_cast<SoapContextBlock*>(memory);
    (service.soap_init)(block);
    const char* soap = reinterpret_cast<const char*>(&block->soap);
    std::string found;
    if (read_at<short>(soap, layout.offset[kFieldState]) != 1)  // SOAP_INIT
        found += "soap_init set no initialised state at the start of struct soap (WITH_LEAN or another gSOAP); ";
    const int callbacks[] = {kFieldFposthdr, kFieldFparse, kFieldFparsehdr, kFieldFsend, kFieldFrecv};
    for (int field : callbacks) {
        if (read_at<void*>(soap, layout.offset[field]) == nullptr) {
            found += "gSOAP's callbacks are not where these tables place them; ";
            break;
        }
    }
    if (read_at<int>(soap, layout.offset[kFieldProxyPort]) != 8080)  // gSOAP's default proxy port
        found += "the fields after gSOAP's buffer are not at their place (another SOAP_BUFLEN or SOAP_TAGLEN); ";
    for (const char* p = memory + layout.block_size; p < memory + size; ++p) {
        if (*p != '\0') {
            found += "soap_init wrote past the " + number(layout.soap_size) + " bytes of struct soap; ";
            break;
        }
    }
    const bool confirmed = found.empty();
    // Only a confirmed block is handed to soap_done: what soap_init left elsewhere is not gSOAP's.
    if (confirmed && service.soap_done != nullptr)
        service.soap_done(block);
    free(memory);
    if (!confirmed)
        *differs = found.substr(0, found.size() - 2);
    return confirmed;
}

}  // namespace

bool confirm_context_layout(const ServiceInterface& service, const ContextLayout& layout, char* what, size_t what_size)
{
    if (layout.reported || service.soap_init == nullptr)
        return true;
    std::lock_guard<std::mutex> hold(g_confirmed_lock);
    for (size_t i = 0; i < g_confirmed_count; ++i) {
        if (g_confirmed[i].soap_init == service.soap_init && g_confirmed[i].block_size == layout.block_size) {
            if (!g_confirmed[i].confirmed)
                say(what, what_size, g_confirmed[i].differs);
            return g_confirmed[i].confirmed;
        }
    }
    std::string differs;
    const bool confirmed = probe(service, layout, &differs);
    if (!confirmed)
        say(what, what_size, differs);
    if (g_confirmed_count < sizeof g_confirmed / sizeof g_confirmed[0]) {
        Confirmed& entry = g_confirmed[g_confirmed_count++];
        entry = Confirmed{service.soap_init, layout.block_size, confirmed, {}};
        snprintf(entry.differs, sizeof entry.differs, "%s", differs.c_str());
    }
    return confirmed;
}

namespace {

struct Measured {
    ServiceSlot soap_init;
    size_t block_size;
    size_t spans;
    ContextSpan span[kZeroSpans];
};
std::mutex g_measured_lock;
Measured g_measured[64];
size_t g_measured_count = 0;

// The runs of bytes where the two blocks differ, gaps shorter than `gap` bridged (zero-filling a byte
// that soap_init sets anyway changes nothing). False when they are more than kZeroSpans.
bool differing_spans(const char* a, const char* b, size_t from, size_t to, size_t skip_from, size_t skip_to, size_t gap,
                     Measured* out)
{
    out->spans = 0;
    size_t i = from;
    while (i < to) {
        if (i >= skip_from && i < skip_to) {
            i = skip_to;
            continue;
        }
        if (a[i] == b[i]) {
            ++i;
            continue;
        }
        size_t end = i + 1;
        size_t same = 0;
        for (size_t j = end; j < to && same < gap && !(j >= skip_from && j < skip_to); ++j) {
            if (a[j] != b[j]) {
                end = j + 1;
                same = 0;
            } else {
                ++same;
            }
        }
        if (out->spans == kZeroSpans)
            return false;
        out->span[out->spans++] = ContextSpan{i, end - i};
        i = end;
    }
    return true;
}

bool measure(const ServiceInterface& service, const ContextLayout& layout, Measured* out)
{
    const size_t size = layout.block_size + kProbeRoom;
    char* zeroed = static_cast<char*>(calloc(1, size));
    char* filled = static_cast<char*>(calloc(1, size));
    bool measured = false;
    if (zeroed != nullptr && filled != nullptr) {
        const size_t soap = offsetof(SoapContextBlock, soap);
        const size_t buf_from = soap + layout.buffer_offset;
        const size_t buf_to = buf_from + layout.buffer_size;
        memset(filled + soap, 0xa5, layout.buffer_offset);
        memset(filled + buf_to, 0xa5, layout.block_size - buf_to);
        (service.soap_init)(reinterpret_cast<SoapContextBlock*>(zeroed));
        (service.soap_init)(reinterpret_cast<SoapContextBlock*>(filled));
        measured = memcmp(zeroed, filled, soap) == 0;  // the prefix as soap_init leaves it, alike
        for (const char* p = zeroed + layout.block_size; measured && p < zeroed + size; ++p)
            measured = *p == '\0';
        for (size_t gap = 16; measured && gap <= 4096; gap *= 2) {
            if (differing_spans(zeroed, filled, soap, layout.block_size, buf_from, buf_to, gap, out))
                break;
            if (gap == 4096)
                measured = false;
        }
        // What soap_init left unset must be zero in the zero-filled run; then the patterned block, those
        // bytes zeroed, is that run's image and may go to soap_done like it.
        for (size_t s = 0; measured && s < out->spans; ++s) {
            const ContextSpan& span = out->span[s];
            for (size_t i = span.offset; i < span.offset + span.size; ++i) {
                if (filled[i] != zeroed[i])
                    filled[i] = 0;
            }
        }
        measured = measured && memcmp(zeroed, filled, buf_from) == 0 &&
                   memcmp(zeroed + buf_to, filled + buf_to, layout.block_size - buf_to) == 0;
        for (size_t s = 0; s < out->spans; ++s)
            out->span[s].offset -= soap;
        if (service.soap_done != nullptr) {
            service.soap_done(reinterpret_cast<SoapContextBlock*>(zeroed));
            if (measured)
                service.soap_done(reinterpret_cast<SoapContextBlock*>(filled));
        }
    }
    free(zeroed);
    free(filled);
    return measured;
}

}  // namespace

void measure_zero_spans(const ServiceInterface& service, ContextLayout* layout)
{
    layout->zero_spans = 0;
    if (service.soap_init == nullptr)
        return;
    std::lock_guard<std::mutex> hold(g_measured_lock);
    for (size_t i = 0; i < g_measured_count; ++i) {
        const Measured& m = g_measured[i];
        if (m.soap_init == service.soap_init && m.block_size == layout->block_size) {
            layout->zero_spans = m.spans;
            memcpy(layout->zero_span, m.span, sizeof m.span);
            return;
        }
    }
    Measured m{service.soap_init, layout->block_size, 0, {}};
    if (!measure(service, *layout, &m))
        m.spans = 0;
    layout->zero_spans = m.spans;
    memcpy(layout->zero_span, m.span, sizeof m.span);
    if (g_measured_count < sizeof g_measured / sizeof g_measured[0])
        g_measured[g_measured_count++] = m;
}
