// The one way the module reaches a field of a library's struct soap: at the offset the library's
// layout names (context/ContextLayout.h), found through the frame before the block. Each accessor's
// type is checked against the module's own header, so a field whose type gSOAP changes fails the build.
#pragma once

#include <cstring>
#include <type_traits>

#include "context/ContextBlock.h"

namespace context_fields {

// The layout of the library whose block soap is. Only a block the module leased has a frame before it;
// the callers make sure of that (a library may hand over a copy of its context), and the sanitizer
// builds check it here on every access.
inline const ContextLayout& layout_of(const struct soap* soap)
{
#ifdef GSOAP_CONTEXT_LEASE_CHECKS
    ContextBlockLease::check_leased(soap);
#endif
    return *frame_of(soap)->layout;
}

template <typename T>
T& at(struct soap* soap, ContextField field)
{
    return *reinterpret_cast<T*>(reinterpret_cast<char*>(soap) + layout_of(soap).offset[field]);
}

template <typename T>
const T& at(const struct soap* soap, ContextField field)
{
    return *reinterpret_cast<const T*>(reinterpret_cast<const char*>(soap) + layout_of(soap).offset[field]);
}

}  // namespace context_fields

// Each field has the type the module's own header gives it; a field read as a word must fit in one,
// which is what the layout's check of a library's reported offsets assumes.
#define GSOAP_CONTEXT_WORD(name)                                                                          \
    using context_##name##_type = decltype(((struct soap*)nullptr)->name);                                \
    static_assert(sizeof(context_##name##_type) <= sizeof(void*), "struct soap's " #name " fits a word"); \
    inline context_##name##_type& context_##name(struct soap* soap)                                       \
    {                                                                                                     \
        return context_fields::at<context_##name##_type>(soap, context_field::name);                      \
    }                                                                                                     \
    inline const context_##name##_type& context_##name(const struct soap* soap)                           \
    {                                                                                                     \
        return context_fields::at<context_##name##_type>(soap, context_field::name);                      \
    }

// The address texts: the field and its length in the library's build.
struct ContextText {
    char* text;
    size_t size;
};

#define GSOAP_CONTEXT_TEXT(name)                                                                                \
    static_assert(std::is_same<std::remove_extent<decltype(((struct soap*)nullptr)->name)>::type, char>::value, \
                  "struct soap's " #name " is a text field");                                                   \
    inline ContextText context_##name(struct soap* soap)                                                        \
    {                                                                                                           \
        return ContextText{&context_fields::at<char>(soap, context_field::name),                                \
                           context_fields::layout_of(soap).text_size};                                          \
    }

// One accessor per field of service.h's list: context_maxlevel(soap) and so on, and for a leaner field
// context_has_<name>(soap), false for a library built without it (WITH_LEANER).
#define GSOAP_CONTEXT_ACCESSOR_word(name) GSOAP_CONTEXT_WORD(name)
#define GSOAP_CONTEXT_ACCESSOR_leaner(name)                                             \
    GSOAP_CONTEXT_WORD(name)                                                            \
    inline bool context_has_##name(const struct soap* soap)                             \
    {                                                                                   \
        return context_fields::layout_of(soap).offset[context_field::name] != kNoField; \
    }
#define GSOAP_CONTEXT_ACCESSOR_text(name) GSOAP_CONTEXT_TEXT(name)
#define GSOAP_CONTEXT_ACCESSOR(name, kind) GSOAP_CONTEXT_ACCESSOR_##kind(name)
SOAP_CONTEXT_FIELD_LIST(GSOAP_CONTEXT_ACCESSOR)
#undef GSOAP_CONTEXT_ACCESSOR
#undef GSOAP_CONTEXT_ACCESSOR_text
#undef GSOAP_CONTEXT_ACCESSOR_leaner
#undef GSOAP_CONTEXT_ACCESSOR_word
#undef GSOAP_CONTEXT_TEXT
#undef GSOAP_CONTEXT_WORD
