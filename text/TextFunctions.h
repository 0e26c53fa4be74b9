// Texts without regard to case (only A to Z are folded, no locale), searches, a null-safe length and
// the signed decimal formatter. Plain zero-terminated texts; null pointers are never a failure.
#pragma once

#include <cstdint>

#include "platform/vtlCore.h"

namespace vtl {

int compareNoCase(const char* a, const char* b);
int compareNoCaseN(const char* a, const char* b, uint32_t n);
bool equalsNoCase(const char* a, const char* b);
bool equalsNoCaseN(const char* a, const char* b, uint32_t n);
const char* searchText(const char* text, const char* needle);
const wchar16* searchText(const wchar16* text, const wchar16* needle);
const char* searchTextNoCase(const char* text, const char* needle);
uint32_t safeLength(const char* text);
uint32_t safeLength(const wchar16* text);
// Writes the signed decimal text and its terminator into out (at least 12 bytes).
void formatInteger(int32_t value, char* out);

}  // namespace vtl
