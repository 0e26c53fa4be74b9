// vtl::BaseString: the managed narrow (char) and wide (16-bit unit) string shared with the Ventrel
// libraries. Its field layout and its allocator (vtl::AllocBase) are binding: strings pass to and
// from those libraries in both directions.
#pragma once

#include <cstdint>
#include <type_traits>

#include "platform/vtlCore.h"
#include "text/TextFunctions.h"

namespace vtl {

template <typename T>
class BaseString {
public:
    static_assert(std::is_same<T, char>::value || std::is_same<T, wchar16>::value,
                  "BaseString is narrow (char) or wide (wchar16)");
    // The text type of the other width: conversions widen byte to unit or narrow unit to byte.
    typedef typename std::conditional<std::is_same<T, char>::value, wchar16, char>::type Other;
    static constexpr uint32_t kNotCounted = 0xFFFFFFFFu;

    BaseString();
    BaseString(const T* text);
    BaseString(const Other* text);                        // converted
    BaseString(const BaseString& other);                  // copy of the text (null stays null)
    BaseString(BaseString&& other) noexcept;              // takes the buffer over
    explicit BaseString(const BaseString<Other>& other);  // other width: its text if it has a buffer
    ~BaseString();

    BaseString& operator=(const BaseString& other);
    BaseString& operator=(BaseString&& other) noexcept;

    uint32_t length();  // counts and caches; a null string gives (and stores) 0
    void reserve(uint32_t n, bool discard);

    BaseString& assign(const T* text);
    BaseString& assign(const Other* text);                // converted
    BaseString& assign(const wchar16* text, uint32_t n);  // counted narrowing (narrow strings)
    BaseString& assign(const BaseString& other);
    BaseString& assign(BaseString<Other>& other);  // narrow from wide: the counted form, other's length

    BaseString& append(const T* text, uint32_t n);
    BaseString& append(const Other* text, uint32_t n);  // converted
    BaseString& append(const T* text);                  // n = safe length of text
    BaseString& append(const Other* text);
    BaseString& append(BaseString& other);  // counts (and stores) other's length; self-append handled
    BaseString& appendInteger(int32_t value);

    int32_t find(const T* needle, uint32_t from);        // case-sensitive; -1 when none
    int32_t findNoCase(const T* needle, uint32_t from);  // A-Z folded; -1 when none
    uint32_t replaceAll(const T* needle, const T* replacement);
    void erase(uint32_t pos, uint32_t count);
    void trimLeft();
    void trimRight();
    void release();

    const T* c_str() const { return data_; }  // null for a null string
    T* data() { return data_; }
    bool isNull() const { return data_ == nullptr; }
    uint32_t exponent() const { return exponent_; }
    uint32_t capacity() const { return data_ ? (1u << exponent_) : 0u; }
    uint32_t cachedLength() const { return length_; }  // kNotCounted when not counted

private:
    T* data_;
    uint32_t exponent_;
    uint32_t length_;
};

typedef BaseString<char> NarrowString;
typedef BaseString<wchar16> WideString;

}  // namespace vtl

#include "text/BaseString.inl"
