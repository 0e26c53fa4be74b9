/* One build's record and offsets (fields_of_build.h), compiled in C as a service library in C is,
 * once per build: CONTEXT_BUILD names it, the build's options come with it. */
#include "tests/unit/context/fields_of_build.h"

#define CONTEXT_JOIN_(a, b, c) a##b##c
#define CONTEXT_FUNCTION_(build) CONTEXT_JOIN_(fields_of_, build, _build)
#define CONTEXT_TEXT_(x) #x
#define CONTEXT_NAME_(x) CONTEXT_TEXT_(x)

void CONTEXT_FUNCTION_(CONTEXT_BUILD)(FieldsOfBuild* build)
{
    const SoapContextFields record = SOAP_CONTEXT_FIELDS_OF_THIS_BUILD;
    size_t row = 0;
    build->build = CONTEXT_NAME_(CONTEXT_BUILD);
    build->record = record;
    build->soap_size = sizeof(struct soap);
    build->buf_offset = offsetof(struct soap, buf);
    build->buf_size = sizeof(((struct soap*)0)->buf);
    build->text_size = sizeof(((struct soap*)0)->endpoint);
#define CONTEXT_TABLE_WORD(name, slot) build->offset[row++] = offsetof(struct soap, name);
#define CONTEXT_TABLE_TEXT(name, slot) build->offset[row++] = offsetof(struct soap, name);
#ifdef WITH_LEANER
#define CONTEXT_TABLE_LEANER(name, slot) build->offset[row++] = (size_t)-1;
#else
#define CONTEXT_TABLE_LEANER(name, slot) build->offset[row++] = offsetof(struct soap, name);
#endif
#include "tests/unit/context/field_table.h"
}
