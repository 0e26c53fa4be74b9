// The offsets of the fields the module reads, as a library reports them or as the module's header
// gives them for gSOAP's default build, and the check of the latter on the library's own soap_init.
#include "context/ContextLayout.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>
#include <string>

namespace {

void plan_zero_spans(ContextLayout* layout, size_t id_hash, size_t ptr_hash);

// The layout a library's record describes, its fields where the record places them.
ContextLayout layout_of_fields(const SoapContextFields& f)
{
    ContextLayout layout{};
    layout.soap_size = f.soap_size;
    layout.block_size = SOAP_CONTEXT_PREFIX_SIZE + f.soap_size;
    layout.buffer_offset = f.buf_offset;
    layout.buffer_size = f.buf_size;
    layout.text_size = f.text_size;
#define COPY_OFFSET_(name, kind) layout.offset[context_field::name] = f.name;
    SOAP_CONTEXT_FIELD_LIST(COPY_OFFSET_)
#undef COPY_OFFSET_
    layout.reported = true;
    layout.parsed = {kNoField, kNoField, kNoField, kNoField};
    return layout;
}

// The module's header places the fields of a struct soap with the kit's tables.
ContextLayout make_module_layout()
{
    ContextLayout layout = layout_of_fields(SOAP_CONTEXT_FIELDS_OF_THIS_BUILD);
    plan_zero_spans(&layout, kModuleIdHash, kModulePtrHash);
    layout.id_table = offsetof(struct soap, iht);
    layout.id_hash = kModuleIdHash;
    return layout;
}

const ContextLayout g_module_layout = make_module_layout();

// The fields before the first table keep their place whatever the tables; those after it move with them.
constexpr size_t kTablesEnd = offsetof(struct soap, pblk);
constexpr size_t kSecondTable = offsetof(struct soap, mht);

// A field lies before the first tables (the head, which keeps its place) or between them and mht
// (which moves with them), never in a table.
#define CHECK_FIELD_PLACE_(name, kind)                                                    \
    static_assert(offsetof(struct soap, name) < offsetof(struct soap, iht) ||             \
                      (offsetof(struct soap, name) >= kTablesEnd &&                       \
                       offsetof(struct soap, name) + sizeof(soap::name) <= kSecondTable), \
                  "struct soap's " #name " lies before the tables or between them and mht");
SOAP_CONTEXT_FIELD_LIST(CHECK_FIELD_PLACE_)
#undef CHECK_FIELD_PLACE_
static_assert(offsetof(struct soap, buf) < offsetof(struct soap, endpoint), "the address texts lie after buf");

void say(char* what, size_t what_size, const std::string& text)
{
    if (what != nullptr && what_size > 0)
        snprintf(what, what_size, "%s", text.c_str());
}

std::string number(size_t n)
{
    return std::to_string(n);
}

// Whether `size` bytes at `offset` lie inside a struct soap of `soap_size` bytes.
bool fits(size_t offset, size_t size, size_t soap_size)
{
    return size > 0 && offset < soap_size && soap_size - offset >= size;
}

// Every field lies inside the struct the library reports: a word, a text of the record's length, or a
// leaner field the library's build may not have.
bool fields_fit(const SoapContextFields& f)
{
    const auto fits_word = [&f](size_t offset) { return fits(offset, sizeof(void*), f.soap_size); };
    const auto fits_text = [&f](size_t offset) { return fits(offset, f.text_size, f.soap_size); };
    const auto fits_leaner = [&](size_t offset) { return offset == kNoField || fits_word(offset); };
#define CHECK_FIELD_FITS_(name, kind) \
    if (!fits_##kind(f.name))         \
        return false;
    SOAP_CONTEXT_FIELD_LIST(CHECK_FIELD_FITS_)
#undef CHECK_FIELD_FITS_
    return fits(f.buf_offset, f.buf_size, f.soap_size);
}

}  // namespace

const ContextLayout& module_context_layout()
{
    return g_module_layout;
}

namespace {

// gSOAP's fixed text arrays, in the order they lie in struct soap. gSOAP reads each as a string, and
// only what it has itself written into it in the same request, as it reads buf; so, as a gSOAP server
// that keeps one context from request to request does, the block keeps what an earlier request left
// past their first byte, which is set to 0 before soap_init runs (msgbuf and tmpbuf soap_init leaves
// alone).
struct TextArray {
    size_t offset;
    size_t size;
};
constexpr TextArray kTextArrays[kTextHeads] = {GSOAP_FIXED_TEXT_ARRAYS(GSOAP_TEXT_ARRAY_SPAN)};
static_assert(offsetof(struct soap, session_host) < offsetof(struct soap, buf) &&
                  offsetof(struct soap, msgbuf) > offsetof(struct soap, buf) &&
                  offsetof(struct soap, host) < kSecondTable,
              "the text arrays lie between the first tables and mht, session_host before buf");

// gSOAP's soap_init sets every entry of the id and pointer tables (soap_init_iht, soap_init_pht); of the
// rest of struct soap it sets single fields and the first byte of most texts, so all else is zero-filled:
// the fields before the tables, and those after them but for buf and the text arrays past their first
// byte. Only for a struct soap that is the module's own with other tables; any other keeps zero_spans at
// 0 (the block zero-filled but for buf).
void plan_zero_spans(ContextLayout* layout, size_t id_hash, size_t ptr_hash)
{
    layout->zero_spans = 0;
    layout->text_heads = 0;
    layout->parsed = {kNoField, kNoField, kNoField, kNoField};
    if (id_hash == 0 || ptr_hash == 0)
        return;
    const size_t tables = offsetof(struct soap, iht);
    static_assert(offsetof(struct soap, pht) == offsetof(struct soap, iht) + sizeof(soap::iht) &&
                      offsetof(struct soap, pblk) == offsetof(struct soap, pht) + sizeof(soap::pht),
                  "the id table, then the pointer table");
    const size_t after_tables = tables + (id_hash + ptr_hash) * sizeof(void*);
    const size_t buffer_end = layout->buffer_offset + layout->buffer_size;
    if (after_tables > layout->buffer_offset || buffer_end > layout->soap_size)
        return;
    // What lies after the tables moves with them, the text arrays as buf.
    const ptrdiff_t shift =
        static_cast<ptrdiff_t>(layout->buffer_offset) - static_cast<ptrdiff_t>(offsetof(struct soap, buf));
    static_assert(offsetof(struct soap, http_content) < offsetof(struct soap, iht) &&
                      offsetof(struct soap, body) > offsetof(struct soap, pblk) &&
                      offsetof(struct soap, length) < offsetof(struct soap, buf) &&
                      offsetof(struct soap, action) < kSecondTable,
                  "http_content before the tables; body, length and action between them and mht");
    const auto moved = [shift](size_t offset) { return static_cast<size_t>(static_cast<ptrdiff_t>(offset) + shift); };
    layout->parsed = {offsetof(struct soap, http_content), moved(offsetof(struct soap, length)),
                      moved(offsetof(struct soap, body)), moved(offsetof(struct soap, action))};
    // The runs between the tables, buf and the text arrays; texts that follow one another leave none.
    struct Hole {
        size_t offset;
        size_t size;
    } holes[kTextHeads + 1];
    size_t count = 0;
    holes[count++] = Hole{layout->buffer_offset, layout->buffer_size};
    for (const TextArray& text : kTextArrays) {
        const size_t at = static_cast<size_t>(static_cast<ptrdiff_t>(text.offset) + shift);
        layout->text_head[layout->text_heads++] = at;
        holes[count++] = Hole{at, text.size};
    }
    // buf lies between session_host and msgbuf: the holes are in order once it is moved to its place.
    std::swap(holes[0], holes[1]);
    size_t spans = 0;
    layout->zero_span[spans++] = ContextSpan{0, tables};
    size_t from = after_tables;
    for (size_t i = 0; i < count; ++i) {
        if (holes[i].offset > from) {
            if (spans == kZeroSpans) {
                layout->zero_spans = 0;
                layout->text_heads = 0;
                return;
            }
            layout->zero_span[spans++] = ContextSpan{from, holes[i].offset - from};
        }
        from = holes[i].offset + holes[i].size;
    }
    if (layout->soap_size > from) {
        if (spans == kZeroSpans) {
            layout->zero_spans = 0;
            layout->text_heads = 0;
            return;
        }
        layout->zero_span[spans++] = ContextSpan{from, layout->soap_size - from};
    }
    layout->zero_spans = spans;
}

bool same_places(const ContextLayout& a, const ContextLayout& b)
{
    return a.soap_size == b.soap_size && a.buffer_offset == b.buffer_offset && a.buffer_size == b.buffer_size &&
           a.text_size == b.text_size && memcmp(a.offset, b.offset, sizeof a.offset) == 0;
}

}  // namespace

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
        ContextLayout found = layout_of_fields(*fields);
        // The fields where the module's header with the reported tables has them: that struct soap.
        ContextLayout shifted{};
        if (tables != nullptr && context_layout_of(nullptr, tables, &shifted, nullptr, 0) &&
            same_places(found, shifted)) {
            plan_zero_spans(&found, tables->id_hash, tables->ptr_hash);
            found.id_table = shifted.id_table;
            found.id_hash = shifted.id_hash;
        }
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
    for (size_t& offset : found.offset) {
        if (offset != kNoField && offset >= kTablesEnd)
            offset = static_cast<size_t>(static_cast<ptrdiff_t>(offset) + shift);
    }
    found.reported = false;
    plan_zero_spans(&found, r.id_hash, r.ptr_hash);
    found.id_hash = r.id_hash;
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
    if (read_at<short>(soap, layout.offset[context_field::state]) != 1)  // SOAP_INIT
        found += "soap_init set no initialised state at the start of struct soap (WITH_LEAN or another gSOAP); ";
    const ContextField callbacks[] = {context_field::fposthdr, context_field::fparse, context_field::fparsehdr,
                                      context_field::fsend, context_field::frecv};
    for (ContextField field : callbacks) {
        if (read_at<void*>(soap, layout.offset[field]) == nullptr) {
            found += "gSOAP's callbacks are not where these tables place them; ";
            break;
        }
    }
    if (read_at<int>(soap, layout.offset[context_field::proxy_port]) != 8080)  // gSOAP's default proxy port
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
