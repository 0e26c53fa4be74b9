// Every field the module reads, against offsetof in builds of gSOAP's header whose struct soap
// differs: the record a library reports, the layout the module makes of it and the accessor that
// reads it must all name the field's own offset, and the record keep its published order.
#include <cstring>
#include <iterator>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "context/ContextBlock.h"
#include "context/ContextFields.h"
#include "tests/unit/context/fields_of_build.h"
#include "tests/unit/doubles/httpd_doubles.h"

namespace {

struct FieldRow {
    const char* name;
    ContextField field;
    size_t slot;  // in the record, counted in size_t
    bool leaner;  // absent from a WITH_LEANER build
    // Where the accessor reaches the field in a leased block.
    const void* (*accessor)(struct soap* soap);
};

const FieldRow kRows[] = {
#define CONTEXT_TABLE_WORD(name, slot) \
    {#name, context_field::name, slot, false, [](struct soap* soap) -> const void* { return &context_##name(soap); }},
#define CONTEXT_TABLE_TEXT(name, slot)        \
    {#name, context_field::name, slot, false, \
     [](struct soap* soap) -> const void* { return context_##name(soap).text; }},
#define CONTEXT_TABLE_LEANER(name, slot) \
    {#name, context_field::name, slot, true, [](struct soap* soap) -> const void* { return &context_##name(soap); }},
#include "tests/unit/context/field_table.h"
#undef CONTEXT_TABLE_WORD
#undef CONTEXT_TABLE_TEXT
#undef CONTEXT_TABLE_LEANER
};
static_assert(std::size(kRows) == CONTEXT_TABLE_ROWS, "fields_of_build.h counts the table's rows");

size_t record_slot(const SoapContextFields& record, size_t slot)
{
    size_t value = 0;
    memcpy(&value, reinterpret_cast<const char*>(&record) + slot * sizeof(size_t), sizeof value);
    return value;
}

using FillBuild = void (*)(FieldsOfBuild*);

FieldsOfBuild build_of(FillBuild fill)
{
    FieldsOfBuild build{};
    fill(&build);
    return build;
}

// A build, named as the test names it.
struct BuildCase {
    FillBuild fill;
};
void PrintTo(const BuildCase& c, std::ostream* out)
{
    *out << build_of(c.fill).build;
}

class FieldTable : public ::testing::TestWithParam<BuildCase> {};

TEST(FieldTable, EveryFieldTheModuleReadsHasARowAndTheRecordItsSlots)
{
    EXPECT_EQ(static_cast<size_t>(kContextFields), std::size(kRows)) << "a field of service.h's list without a row";
    EXPECT_EQ(sizeof(SoapContextFields), (5 + std::size(kRows)) * sizeof(size_t));
    for (size_t i = 0; i < std::size(kRows); ++i)
        EXPECT_EQ(static_cast<size_t>(kRows[i].field), i) << kRows[i].name;
}

TEST_P(FieldTable, TheRecordTheLayoutAndTheAccessorsNameEachFieldsOffset)
{
    const FieldsOfBuild build = build_of(GetParam().fill);
    const SoapContextFields& record = build.record;
    ASSERT_EQ(record.fields_size, sizeof(SoapContextFields)) << build.build;
    EXPECT_EQ(record.soap_size, build.soap_size) << build.build;
    EXPECT_EQ(record.buf_offset, build.buf_offset) << build.build;
    EXPECT_EQ(record.buf_size, build.buf_size) << build.build;
    EXPECT_EQ(record.text_size, build.text_size) << build.build;

    ContextLayout layout{};
    char what[256] = "";
    ASSERT_TRUE(context_layout_of(&record, nullptr, &layout, what, sizeof what)) << build.build << ": " << what;
    EXPECT_EQ(layout.soap_size, build.soap_size);
    EXPECT_EQ(layout.block_size, SOAP_CONTEXT_PREFIX_SIZE + build.soap_size);
    EXPECT_EQ(layout.buffer_offset, build.buf_offset);
    EXPECT_EQ(layout.buffer_size, build.buf_size);
    EXPECT_EQ(layout.text_size, build.text_size);

    doubles::FakeRequest f("POST", "/corvane/soap");
    ContextBlockLease lease(&f.request, layout);
    struct soap* soap = &lease.block()->soap;
    const char* base = reinterpret_cast<const char*>(soap);
    for (size_t i = 0; i < std::size(kRows); ++i) {
        const FieldRow& row = kRows[i];
        const size_t offset = build.offset[i];
        SCOPED_TRACE(std::string(build.build) + " build, field " + row.name);
        EXPECT_EQ(record_slot(record, row.slot), offset) << "the record's slot " << row.slot;
        EXPECT_EQ(layout.offset[row.field], offset) << "the module's layout";
        if (offset == kNoField) {
            EXPECT_TRUE(row.leaner);
            EXPECT_FALSE(context_has_fpreparefinalrecv(soap));
            continue;
        }
        EXPECT_EQ(row.accessor(soap), base + offset) << "the accessor";
    }
}

INSTANTIATE_TEST_SUITE_P(Builds, FieldTable,
                         ::testing::Values(BuildCase{fields_of_default_build}, BuildCase{fields_of_buflen_build},
                                           BuildCase{fields_of_lean_build}, BuildCase{fields_of_leaner_build}),
                         [](const ::testing::TestParamInfo<BuildCase>& info) {
                             return std::string(build_of(info.param.fill).build);
                         });

// The builds differ where the table test needs them to: the buffer moves what follows it, WITH_LEAN
// other fields, WITH_LEANER drops one, and the default build is the module's own.
TEST(FieldTable, TheBuildsAreTheOnesTheTableIsMeantFor)
{
    const FieldsOfBuild module = build_of(fields_of_default_build);
    const FieldsOfBuild buflen = build_of(fields_of_buflen_build);
    const FieldsOfBuild lean = build_of(fields_of_lean_build);
    const FieldsOfBuild leaner = build_of(fields_of_leaner_build);
    EXPECT_EQ(module.soap_size, sizeof(struct soap));
    EXPECT_EQ(module.offset[context_field::error], offsetof(struct soap, error));
    EXPECT_EQ(buflen.buf_size, 8192u);
    EXPECT_NE(buflen.offset[context_field::endpoint], module.offset[context_field::endpoint]);
    EXPECT_EQ(buflen.offset[context_field::maxlevel], module.offset[context_field::maxlevel]);
    EXPECT_NE(lean.soap_size, module.soap_size);
    size_t moved = 0;
    for (size_t i = 0; i < std::size(kRows); ++i)
        moved += lean.offset[i] != module.offset[i] ? 1 : 0;
    EXPECT_GT(moved, 0u) << "WITH_LEAN places fields elsewhere";
    EXPECT_NE(lean.offset[context_field::fpreparefinalrecv], kNoField);
    EXPECT_EQ(leaner.offset[context_field::fpreparefinalrecv], kNoField);
}

}  // namespace
