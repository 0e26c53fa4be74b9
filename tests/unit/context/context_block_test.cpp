// The layouts the module accepts from a library, and the block each request gets.
#include <cctype>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "context/ContextBlock.h"
#include "context/ContextFields.h"
#include "tests/unit/doubles/httpd_doubles.h"

namespace {

constexpr ptrdiff_t kPointer = sizeof(void*);

// How far a layout moves the fields after the first tables from the module's own offsets.
ptrdiff_t shift_of(const ContextLayout& layout)
{
    return static_cast<ptrdiff_t>(layout.offset[context_field::user]) -
           static_cast<ptrdiff_t>(module_context_layout().offset[context_field::user]);
}

// A library's struct soap size for the given tables: the pointer table's size counts twice (mht).
size_t soap_size_for(size_t id_hash, size_t ptr_hash)
{
    return sizeof(struct soap) + (static_cast<ptrdiff_t>(id_hash) - static_cast<ptrdiff_t>(kModuleIdHash) +
                                  2 * (static_cast<ptrdiff_t>(ptr_hash) - static_cast<ptrdiff_t>(kModulePtrHash))) *
                                     kPointer;
}

struct LayoutCase {
    const char* what;
    SoapContextLayout reported;
    bool accepted;
    ptrdiff_t shift;
};

class Layouts : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(Layouts, ShiftAndSizeFollowTheTables)
{
    const LayoutCase& c = GetParam();
    ContextLayout layout{};
    layout.block_size = 12345;
    char what[256] = "";
    ASSERT_EQ(context_layout_of(nullptr, &c.reported, &layout, what, sizeof what), c.accepted) << c.what;
    if (!c.accepted) {
        EXPECT_EQ(layout.block_size, 12345u) << "left unchanged";
        EXPECT_NE(std::string(what).find("is not one of tables of"), std::string::npos) << what;
        return;
    }
    EXPECT_EQ(shift_of(layout), c.shift) << c.what;
    EXPECT_EQ(layout.offset[context_field::version], offsetof(struct soap, version)) << "the head does not move";
    EXPECT_EQ(layout.buffer_offset, offsetof(struct soap, buf) + c.shift) << c.what;
    EXPECT_FALSE(layout.reported) << "to be confirmed on the library's soap_init";
    EXPECT_EQ(layout.block_size, SOAP_CONTEXT_PREFIX_SIZE + c.reported.soap_size) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Reported, Layouts,
    ::testing::Values(LayoutCase{"the module's own", {sizeof(struct soap), kModuleIdHash, kModulePtrHash}, true, 0},
                      LayoutCase{"the kit's tables",
                                 {soap_size_for(131, 32), 131, 32},
                                 true,
                                 (131 + 32 - static_cast<ptrdiff_t>(kModuleIdHash + kModulePtrHash)) * kPointer},
                      LayoutCase{"small tables",
                                 {soap_size_for(19, 32), 19, 32},
                                 true,
                                 (19 + 32 - static_cast<ptrdiff_t>(kModuleIdHash + kModulePtrHash)) * kPointer},
                      LayoutCase{"larger tables",
                                 {soap_size_for(8191, 8192), 8191, 8192},
                                 true,
                                 (8191 + 8192 - static_cast<ptrdiff_t>(kModuleIdHash + kModulePtrHash)) * kPointer},
                      LayoutCase{"a field more than the tables explain", {soap_size_for(19, 32) + 8, 19, 32}, false, 0},
                      LayoutCase{"the default size with other tables claimed", {sizeof(struct soap), 19, 32}, false, 0},
                      LayoutCase{"no pointer table", {soap_size_for(19, 0), 19, 0}, false, 0}),
    [](const ::testing::TestParamInfo<LayoutCase>& info) {
        std::string name;
        for (const char* c = info.param.what; *c != '\0'; ++c)
            name += isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
        return name;
    });

TEST(ContextLayout, ALibraryThatReportsNoneHasGsoapsDefaultTables)
{
    ContextLayout layout{};
    ASSERT_TRUE(context_layout_of(nullptr, nullptr, &layout, nullptr, 0));
    EXPECT_EQ(layout.block_size, SOAP_CONTEXT_PREFIX_SIZE + soap_size_for(1999, 4096));
    EXPECT_EQ(layout.block_size, SOAP_CONTEXT_PREFIX_SIZE + 164344u) << "gSOAP 2.8.124's default struct soap";
}

TEST(ContextBlock, TheTailViewReachesTheLibrarysFields)
{
    doubles::FakeRequest f("POST", "/corvane/soap");
    ContextLayout layout{};
    SoapContextLayout small{soap_size_for(19, 32), 19, 32};
    ASSERT_TRUE(context_layout_of(nullptr, &small, &layout, nullptr, 0));
    ContextBlockLease lease(&f.request, layout);
    SoapContextBlock* block = lease.block();
    int marker = 0;
    context_user(&block->soap) = &marker;
    // Where a library built with those tables keeps user.
    const ptrdiff_t at =
        static_cast<ptrdiff_t>(offsetof(SoapContextBlock, soap) + offsetof(struct soap, user)) + shift_of(layout);
    void* seen = nullptr;
    memcpy(&seen, reinterpret_cast<char*>(block) + at, sizeof seen);
    EXPECT_EQ(seen, &marker);
    EXPECT_LT(static_cast<size_t>(at), layout.block_size);
}

TEST(ContextBlock, AReleasedBlockIsZeroButItsBufferForTheNextRequestAndANestedOneIsAnother)
{
    doubles::FakeRequest f("POST", "/corvane/soap");
    ContextLayout layout = module_context_layout();
    layout.zero_spans = 0;  // a struct soap other than the module's: all of it but buf
    SoapContextBlock* first = nullptr;
    {
        ContextBlockLease lease(&f.request, layout);
        first = lease.block();
        memset(static_cast<void*>(first), 0x5A, layout.block_size);
        // A request served while this one runs on the same thread gets a block of its own.
        ContextBlockLease nested(&f.request, layout);
        EXPECT_NE(nested.block(), first);
        const unsigned char* bytes = reinterpret_cast<const unsigned char*>(nested.block());
        for (size_t i = 0; i < layout.block_size; ++i)
            ASSERT_EQ(bytes[i], 0) << "nested block at " << i;
    }
    ContextBlockLease again(&f.request, layout);
    EXPECT_EQ(again.block(), first) << "the block released last is reused";
    // Zero again, but for gSOAP's buffer, which soap_init marks empty.
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(again.block());
    const size_t buffer = offsetof(SoapContextBlock, soap) + offsetof(struct soap, buf);
    for (size_t i = 0; i < layout.block_size; ++i) {
        if (i >= buffer && i < buffer + sizeof(soap::buf))
            ASSERT_EQ(bytes[i], 0x5A) << "buffer at " << i;
        else
            ASSERT_EQ(bytes[i], 0) << "reused block at " << i;
    }
    EXPECT_EQ(frame_of(&again.block()->soap)->layout, &layout);
}

// The sanitizer builds stop at a field read through a block that is not the one leased on this
// thread: a frame is found only before a leased block.
TEST(ContextBlockDeathTest, AFieldOfABlockNotLeasedOnThisThreadEndsTheProcessInTheSanitizerBuilds)
{
#ifdef GSOAP_CONTEXT_LEASE_CHECKS
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    doubles::FakeRequest f("POST", "/corvane/soap");
    SoapContextBlock* unleased = allocate_context_block(f.pool, module_context_layout());
    EXPECT_DEATH(context_error(&unleased->soap) = 1, "is not the block leased on this thread");
    {
        ContextBlockLease lease(&f.request, module_context_layout());
        context_error(&lease.block()->soap) = 1;
        EXPECT_EQ(lease.block()->soap.error, 1);
        EXPECT_DEATH(context_user(&unleased->soap), "is not the block leased on this thread")
            << "another block while one is leased";
    }
    EXPECT_DEATH(context_has_fpreparefinalrecv(&unleased->soap), "is not the block leased on this thread");
#else
    GTEST_SKIP() << "the check is built into the sanitizer builds only";
#endif
}

// gSOAP's fixed text arrays in the module's struct soap: gSOAP reads each as a string it wrote itself.
struct Text {
    size_t offset;
    size_t size;
};
const Text kTexts[] = {GSOAP_FIXED_TEXT_ARRAYS(GSOAP_TEXT_ARRAY_SPAN)};

// What gSOAP's soap_init sets whole, whatever the block held: the hash tables, and single fields, the
// first byte of each text but msgbuf and tmpbuf among them.
extern "C" void init_like_gsoap(SoapContextBlock* block, size_t id_hash, size_t ptr_hash)
{
    char* soap = reinterpret_cast<char*>(&block->soap);
    memset(soap + offsetof(struct soap, iht), 0, (id_hash + ptr_hash) * sizeof(void*));
    const ptrdiff_t shift =
        (static_cast<ptrdiff_t>(id_hash + ptr_hash) - static_cast<ptrdiff_t>(kModuleIdHash + kModulePtrHash)) *
        kPointer;
    block->soap.state = 1;
    for (const Text& text : kTexts) {
        if (text.offset != offsetof(struct soap, msgbuf) && text.offset != offsetof(struct soap, tmpbuf))
            soap[static_cast<ptrdiff_t>(text.offset) + shift] = '\0';
    }
    block->soap.mode = block->soap.imode = 0x40;
}

// Whether byte i of a block lies in a text array past its first byte, where gSOAP reads nothing it did
// not write in the same request.
bool in_text_tail(size_t i, ptrdiff_t shift)
{
    for (const Text& text : kTexts) {
        const size_t head =
            offsetof(SoapContextBlock, soap) + static_cast<size_t>(static_cast<ptrdiff_t>(text.offset) + shift);
        if (i > head && i < head + text.size)
            return true;
    }
    return false;
}

TEST(ContextBlock, AllButTheBufferTablesAndTextTailsIsZeroFilledAndAfterSoapInitTheBlockReadsAsAZeroFilledOne)
{
    doubles::FakeRequest f("POST", "/corvane/soap");
    const SoapContextLayout cases[] = {{soap_size_for(kModuleIdHash, kModulePtrHash), kModuleIdHash, kModulePtrHash},
                                       {soap_size_for(19, 32), 19, 32},
                                       {soap_size_for(1999, 4096), 1999, 4096}};
    for (const SoapContextLayout& tables : cases) {
        ContextLayout layout{};
        ASSERT_TRUE(context_layout_of(nullptr, &tables, &layout, nullptr, 0));
        ASSERT_GT(layout.zero_spans, 0u);
        size_t zeroed = 0;
        for (size_t i = 0; i < layout.zero_spans; ++i)
            zeroed += layout.zero_span[i].size;
        size_t texts = 0;
        for (const Text& text : kTexts)
            texts += text.size;
        EXPECT_EQ(zeroed,
                  layout.soap_size - layout.buffer_size - (tables.id_hash + tables.ptr_hash) * kPointer - texts);
        if (tables.id_hash == kModuleIdHash) {
            EXPECT_LE(zeroed + sizeof(ContextFrame) + offsetof(SoapContextBlock, soap), 4096u);
        }
        const ptrdiff_t shift = shift_of(layout);

        SoapContextBlock* expected = allocate_context_block(f.pool, layout);
        init_like_gsoap(expected, tables.id_hash, tables.ptr_hash);
        SoapContextBlock* dirty = nullptr;
        {
            ContextBlockLease lease(&f.request, layout);
            dirty = lease.block();
            memset(static_cast<void*>(dirty), 0x5A, layout.block_size);  // what a request may leave anywhere
        }
        ContextBlockLease again(&f.request, layout);
        ASSERT_EQ(again.block(), dirty);
        init_like_gsoap(again.block(), tables.id_hash, tables.ptr_hash);
        const unsigned char* seen = reinterpret_cast<const unsigned char*>(again.block());
        const unsigned char* want = reinterpret_cast<const unsigned char*>(expected);
        const size_t buffer = offsetof(SoapContextBlock, soap) + layout.buffer_offset;
        for (size_t i = 0; i < layout.block_size; ++i) {
            if ((i < buffer || i >= buffer + layout.buffer_size) && !in_text_tail(i, shift)) {
                ASSERT_EQ(seen[i], want[i]) << tables.id_hash << " ids, at " << i;
            }
        }
    }
}

TEST(ContextLayout, ReportedFieldsElsewhereThanTheModulesHeaderPutsThemGetTheWholeBlockZeroFilled)
{
    SoapContextFields fields = SOAP_CONTEXT_FIELDS_OF_THIS_BUILD;
    const SoapContextLayout tables = SOAP_CONTEXT_LAYOUT_OF_THIS_BUILD;
    ContextLayout layout{};
    ASSERT_TRUE(context_layout_of(&fields, &tables, &layout, nullptr, 0));
    EXPECT_GT(layout.zero_spans, 0u) << "the module's own struct soap";
    fields.proxy_port += sizeof(int);  // a build with a field more, say
    ASSERT_TRUE(context_layout_of(&fields, &tables, &layout, nullptr, 0));
    EXPECT_EQ(layout.zero_spans, 0u);
    ASSERT_TRUE(context_layout_of(&fields, nullptr, &layout, nullptr, 0));
    EXPECT_EQ(layout.zero_spans, 0u) << "no tables reported: where they lie is not known";
}

// A library that reports its field offsets is read where it says, whatever its buffer or texts; a
// record that names a field outside its struct is refused.
TEST(ContextLayout, ReportedFieldsAreReadWhereTheLibrarySays)
{
    SoapContextFields fields = SOAP_CONTEXT_FIELDS_OF_THIS_BUILD;
    const size_t moved = 8192;  // as a larger SOAP_BUFLEN moves everything after buf
    fields.soap_size += moved;
    fields.buf_size += moved;
    for (size_t* after : {&fields.endpoint, &fields.path, &fields.host, &fields.port, &fields.proxy_port,
                          &fields.status, &fields.error})
        *after += moved;
    ContextLayout layout{};
    ASSERT_TRUE(context_layout_of(&fields, nullptr, &layout, nullptr, 0));
    EXPECT_TRUE(layout.reported);
    EXPECT_EQ(layout.block_size, SOAP_CONTEXT_PREFIX_SIZE + sizeof(struct soap) + moved);

    doubles::FakeRequest f("POST", "/corvane/soap");
    ContextBlockLease lease(&f.request, layout);
    SoapContextBlock* block = lease.block();
    context_error(&block->soap) = 42;
    ContextText endpoint = context_endpoint(&block->soap);
    EXPECT_EQ(endpoint.size, sizeof(soap::endpoint));
    int error = 0;
    memcpy(&error, reinterpret_cast<char*>(&block->soap) + offsetof(struct soap, error) + moved, sizeof error);
    EXPECT_EQ(error, 42);
    EXPECT_EQ(endpoint.text, reinterpret_cast<char*>(&block->soap) + offsetof(struct soap, endpoint) + moved);

    SoapContextFields outside = SOAP_CONTEXT_FIELDS_OF_THIS_BUILD;
    outside.error = outside.soap_size;
    char what[256] = "";
    EXPECT_FALSE(context_layout_of(&outside, nullptr, &layout, what, sizeof what));
    EXPECT_NE(std::string(what).find("names fields outside"), std::string::npos) << what;
    SoapContextFields shorter = SOAP_CONTEXT_FIELDS_OF_THIS_BUILD;
    shorter.fields_size = 3 * sizeof(size_t);
    EXPECT_FALSE(context_layout_of(&shorter, nullptr, &layout, what, sizeof what)) << "a record of another kit";
}

}  // namespace
