/* What one build of gSOAP's header says of its struct soap: the record SOAP_CONTEXT_FIELDS_OF_THIS_BUILD
 * makes, and each field's offsetof in the order of field_table.h ((size_t)-1 for a field the build
 * does not have). fields_of_build.c is compiled once per build, with that build's options. */
#ifndef CONTEXT_FIELDS_OF_BUILD_H
#define CONTEXT_FIELDS_OF_BUILD_H

#include <stddef.h>

#include "apache2gsoap/service.h"

#define CONTEXT_TABLE_ROWS 25

typedef struct FieldsOfBuild {
    const char* build;
    SoapContextFields record;
    size_t soap_size;
    size_t buf_offset;
    size_t buf_size;
    size_t text_size;
    size_t offset[CONTEXT_TABLE_ROWS];
} FieldsOfBuild;

#ifdef __cplusplus
extern "C" {
#endif
void fields_of_default_build(FieldsOfBuild* build);
void fields_of_buflen_build(FieldsOfBuild* build);
void fields_of_lean_build(FieldsOfBuild* build);
void fields_of_leaner_build(FieldsOfBuild* build);
#ifdef __cplusplus
}
#endif

#endif
