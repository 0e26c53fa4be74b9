// The template's operations; included by BaseString.h.
#include <cstring>
#include <string>

namespace vtl {

namespace string_detail {

// One unit converted to the target width: widening reads a byte as unsigned; narrowing refuses a unit
// above 0xFF.
inline char convert_unit(char c, char*)
{
    return c;
}
inline wchar16 convert_unit(wchar16 u, wchar16*)
{
    return u;
}
inline wchar16 convert_unit(char c, wchar16*)
{
    return static_cast<wchar16>(static_cast<unsigned char>(c));
}
inline char convert_unit(wchar16 u, char*)
{
    if (u > 0xFF)
        throw Exception(W16("Unable to convert character 0x%x"), static_cast<unsigned>(u));
    return static_cast<char>(u);
}

template <typename T, typename U>
inline T convert(U unit)
{
    return convert_unit(unit, static_cast<T*>(nullptr));
}

template <typename U>
inline uint32_t text_length(const U* text)
{
    uint32_t n = 0;
    if (text != nullptr)
        while (text[n])
            ++n;
    return n;
}

// The length of text, but at most n units (a text may end before its given count).
template <typename U>
inline uint32_t bounded_length(const U* text, uint32_t n)
{
    uint32_t available = 0;
    while (available < n && text[available])
        ++available;
    return available;
}

// The length an edit grows a string to; beyond 2^31 - 1 units (what a buffer of 2^31 holds with its
// terminator) it throws the MemoryException that reserve throws for a size beyond the limit.
template <typename T>
inline uint32_t checked_length(uint64_t units)
{
    if (units > 0x7FFFFFFFu)
        throw MemoryException(0xFFFFFFFFu, static_cast<unsigned>(sizeof(T)));
    return static_cast<uint32_t>(units);
}

inline bool is_white(uint32_t unit)
{
    return unit == 0x20 || unit == 0x09 || unit == 0x0A || unit == 0x0D || unit == 0xA0;
}

inline uint32_t fold(uint32_t unit)
{
    return (unit >= 'A' && unit <= 'Z') ? unit + 0x20 : unit;
}

// Number of halvings that bring n to 0.
inline uint32_t bit_length(uint32_t n)
{
    uint32_t bits = 0;
    while (n != 0) {
        n >>= 1;
        ++bits;
    }
    return bits;
}

}  // namespace string_detail

template <typename T>
BaseString<T>::BaseString() : data_(nullptr), exponent_(0), length_(kNotCounted)
{
}

template <typename T>
BaseString<T>::BaseString(const T* text) : BaseString()
{
    assign(text);
}

template <typename T>
BaseString<T>::BaseString(const Other* text) : BaseString()
{
    assign(text);
}

template <typename T>
BaseString<T>::BaseString(const BaseString& other) : BaseString()
{
    if (other.data_ != nullptr)
        assign(other.data_);
}

template <typename T>
BaseString<T>::BaseString(BaseString&& other) noexcept
    : data_(other.data_), exponent_(other.exponent_), length_(other.length_)
{
    other.data_ = nullptr;
    other.exponent_ = 0;
    other.length_ = kNotCounted;
}

template <typename T>
BaseString<T>::BaseString(const BaseString<Other>& other) : BaseString()
{
    if (other.c_str() != nullptr)
        assign(other.c_str());
}

template <typename T>
BaseString<T>::~BaseString()
{
    release();
}

template <typename T>
BaseString<T>& BaseString<T>::operator=(const BaseString& other)
{
    if (this != &other) {
        if (other.data_ == nullptr)
            release();
        else
            assign(other.data_);
    }
    return *this;
}

template <typename T>
BaseString<T>& BaseString<T>::operator=(BaseString&& other) noexcept
{
    if (this != &other) {
        release();
        data_ = other.data_;
        exponent_ = other.exponent_;
        length_ = other.length_;
        other.data_ = nullptr;
        other.exponent_ = 0;
        other.length_ = kNotCounted;
    }
    return *this;
}

template <typename T>
uint32_t BaseString<T>::length()
{
    if (data_ == nullptr) {
        length_ = 0;
        return 0;
    }
    if (length_ == kNotCounted)
        length_ = string_detail::text_length(data_);
    return length_;
}

template <typename T>
void BaseString<T>::reserve(uint32_t n, bool discard)
{
    if (n == 0) {
        if (data_ != nullptr) {
            data_[0] = 0;
            length_ = 0;
        }
        return;
    }
    if (data_ != nullptr && (static_cast<uint64_t>(1) << exponent_) >= static_cast<uint64_t>(n) + 1) {
        data_[n] = 0;
        if (length_ == kNotCounted || length_ > n)
            length_ = n;
        return;
    }
    uint32_t exponent = string_detail::bit_length(n);
    if (exponent < 4)
        exponent = 4;
    if (exponent > 31)  // more than 2^31 units is never asked of a string here
        throw MemoryException(0xFFFFFFFFu, static_cast<unsigned>(sizeof(T)));
    const uint32_t units = 1u << exponent;
    T* block = static_cast<T*>(AllocBase::_alloc(static_cast<size_t>(units) * sizeof(T)));
    if (block == nullptr)
        throw MemoryException(units, static_cast<unsigned>(sizeof(T)));
    if (discard) {
        length_ = kNotCounted;
    } else {
        uint32_t i = 0;
        if (data_ != nullptr)
            for (; data_[i]; ++i)
                block[i] = data_[i];
        block[i] = 0;
    }
    if (data_ != nullptr)
        AllocBase::_free(data_);
    data_ = block;
    exponent_ = exponent;
    data_[n] = 0;
}

namespace string_detail {

// Copies a zero-terminated text into a string's buffer, converting each unit; used by assign.
template <typename T, typename U>
struct Assigner {
    // Copies into buffer of capacity units; true (with *count set) once the terminator was copied.
    static bool copy_in_place(T* buffer, uint32_t capacity, const U* text, uint32_t* count)
    {
        uint32_t i = 0;
        try {
            for (; i < capacity; ++i) {
                buffer[i] = convert<T>(text[i]);
                if (text[i] == 0) {
                    *count = i;
                    return true;
                }
            }
        } catch (...) {
            buffer[i < capacity ? i : capacity - 1] = 0;  // stays a valid text
            throw;
        }
        buffer[capacity - 1] = 0;
        return false;
    }
};

}  // namespace string_detail


template <typename T>
BaseString<T>& BaseString<T>::assign(const T* text)
{
    if (text == nullptr) {
        release();
        return *this;
    }
    if (data_ != nullptr) {
        uint32_t count = 0;
        if (string_detail::Assigner<T, T>::copy_in_place(data_, 1u << exponent_, text, &count)) {
            length_ = count;
            return *this;
        }
        length_ = kNotCounted;
    }
    // The text lies in this string's own buffer only when it fits, which was handled above.
    uint32_t n = string_detail::text_length(text);
    reserve(n > 0 ? n : 1, true);
    memcpy(data_, text, (static_cast<size_t>(n) + 1) * sizeof(T));
    length_ = n;
    return *this;
}

template <typename T>
BaseString<T>& BaseString<T>::assign(const Other* text)
{
    if (text == nullptr) {
        release();
        return *this;
    }
    if (data_ != nullptr) {
        uint32_t count = 0;
        try {
            if (string_detail::Assigner<T, Other>::copy_in_place(data_, 1u << exponent_, text, &count)) {
                length_ = count;
                return *this;
            }
        } catch (...) {
            length_ = kNotCounted;
            throw;
        }
        length_ = kNotCounted;
    }
    uint32_t n = string_detail::text_length(text);
    reserve(n > 0 ? n : 1, true);
    uint32_t i = 0;
    try {
        for (; i <= n; ++i)
            data_[i] = string_detail::convert<T>(text[i]);
    } catch (...) {
        data_[i] = 0;
        length_ = kNotCounted;
        throw;
    }
    length_ = n;
    return *this;
}

template <typename T>
BaseString<T>& BaseString<T>::assign(const wchar16* text, uint32_t n)
{
    if (text == nullptr) {
        release();
        return *this;
    }
    n = string_detail::bounded_length(text, n);  // a text that ends before n units gives what it holds
    reserve(n, true);
    if (n > 0) {
        uint32_t i = 0;
        try {
            for (; i < n; ++i)
                data_[i] = string_detail::convert<T>(text[i]);
        } catch (...) {
            data_[i] = 0;
            length_ = kNotCounted;
            throw;
        }
        data_[n] = 0;
        length_ = n;
    }
    return *this;
}

template <typename T>
BaseString<T>& BaseString<T>::assign(const BaseString& other)
{
    if (this != &other) {
        if (other.data_ == nullptr)
            release();
        else
            assign(other.data_);
    } else if (data_ != nullptr) {
        length();
    }
    return *this;
}

template <typename T>
BaseString<T>& BaseString<T>::assign(BaseString<Other>& other)
{
    if (std::is_same<T, char>::value) {
        const uint32_t n = other.length();
        return assign(reinterpret_cast<const wchar16*>(other.c_str()), n);
    }
    return assign(other.c_str());
}

template <typename T>
BaseString<T>& BaseString<T>::append(const T* text, uint32_t n)
{
    if (text == nullptr)
        return *this;
    n = string_detail::bounded_length(text, n);
    // A text inside this string's own buffer would not survive growing it.
    if (data_ != nullptr && text >= data_ && text < data_ + (1u << exponent_)) {
        std::basic_string<T> copy(text, n);
        return append(copy.c_str(), n);
    }
    const uint32_t L = length();
    reserve(string_detail::checked_length<T>(static_cast<uint64_t>(L) + n), false);
    if (data_ != nullptr) {
        if (n > 0)
            memcpy(data_ + L, text, static_cast<size_t>(n) * sizeof(T));
        data_[L + n] = 0;
        length_ = L + n;
    }
    return *this;
}

template <typename T>
BaseString<T>& BaseString<T>::append(const Other* text, uint32_t n)
{
    if (text == nullptr)
        return *this;
    n = string_detail::bounded_length(text, n);
    const uint32_t L = length();
    reserve(string_detail::checked_length<T>(static_cast<uint64_t>(L) + n), false);
    if (data_ != nullptr) {
        uint32_t i = 0;
        try {
            for (; i < n; ++i)
                data_[L + i] = string_detail::convert<T>(text[i]);
        } catch (...) {
            data_[L + i] = 0;
            length_ = L + i;
            throw;
        }
        data_[L + n] = 0;
        length_ = L + n;
    }
    return *this;
}

template <typename T>
BaseString<T>& BaseString<T>::append(const T* text)
{
    return append(text, string_detail::text_length(text));
}

template <typename T>
BaseString<T>& BaseString<T>::append(const Other* text)
{
    return append(text, string_detail::text_length(text));
}

template <typename T>
BaseString<T>& BaseString<T>::append(BaseString& other)
{
    if (&other != this)
        return append(other.data_, other.length());
    const uint32_t L = length();
    if (data_ == nullptr)
        return *this;
    reserve(string_detail::checked_length<T>(static_cast<uint64_t>(L) * 2), false);
    memcpy(data_ + L, data_, static_cast<size_t>(L) * sizeof(T));
    data_[2 * L] = 0;
    length_ = 2 * L;
    return *this;
}

template <typename T>
BaseString<T>& BaseString<T>::appendInteger(int32_t value)
{
    char scratch[12];
    formatInteger(value, scratch);
    uint32_t n = string_detail::text_length(scratch);
    const uint32_t L = length();
    reserve(L + n, false);
    for (uint32_t i = 0; i < n; ++i)
        data_[L + i] = static_cast<T>(static_cast<unsigned char>(scratch[i]));
    data_[L + n] = 0;
    length_ = L + n;
    return *this;
}

template <typename T>
int32_t BaseString<T>::find(const T* needle, uint32_t from)
{
    const uint32_t L = length();
    if (from >= L || needle == nullptr)
        return -1;
    const T* hit = searchText(data_ + from, needle);
    return hit ? static_cast<int32_t>(hit - data_) : -1;
}

template <typename T>
int32_t BaseString<T>::findNoCase(const T* needle, uint32_t from)
{
    const uint32_t L = length();
    if (from > L || needle == nullptr)
        return -1;
    if (*needle == 0)
        return static_cast<int32_t>(from);
    if (data_ == nullptr)
        return -1;
    for (uint32_t start = from; start < L; ++start) {
        uint32_t i = 0;
        while (needle[i] && start + i < L && string_detail::fold(data_[start + i]) == string_detail::fold(needle[i]))
            ++i;
        if (needle[i] == 0)
            return static_cast<int32_t>(start);
        if (start + i >= L)
            return -1;  // the rest of the text is shorter than the needle
    }
    return -1;
}

template <typename T>
uint32_t BaseString<T>::replaceAll(const T* needle, const T* replacement)
{
    const uint32_t L = length();
    const uint32_t nl = string_detail::text_length(needle);
    if (L == 0 || nl == 0)
        return 0;
    // Needle or replacement inside this buffer would move under the edit: work from copies.
    const T* end = data_ + (1u << exponent_);
    std::basic_string<T> needle_copy, replacement_copy;
    if (needle >= data_ && needle < end) {
        needle_copy.assign(needle, nl);
        needle = needle_copy.c_str();
    }
    const uint32_t rl = string_detail::text_length(replacement);
    if (replacement != nullptr && replacement >= data_ && replacement < end) {
        replacement_copy.assign(replacement, rl);
        replacement = replacement_copy.c_str();
    }

    uint32_t count = 0;
    for (const T* p = searchText(data_, needle); p != nullptr; p = searchText(p + nl, needle))
        ++count;
    if (count == 0)
        return 0;
    // Never below zero: the count occurrences of the needle lie inside the L units.
    const uint32_t newLength = string_detail::checked_length<T>(
        static_cast<uint64_t>(static_cast<int64_t>(L) + static_cast<int64_t>(count) * (static_cast<int64_t>(rl) - nl)));
    if (newLength > L)
        reserve(newLength, false);

    uint32_t current = L;
    uint32_t position = 0;
    for (uint32_t k = 0; k < count; ++k) {
        const T* hit = searchText(data_ + position, needle);
        const uint32_t at = static_cast<uint32_t>(hit - data_);
        const uint32_t rest = at + nl;
        memmove(data_ + at + rl, data_ + rest, static_cast<size_t>(current - rest) * sizeof(T));
        if (rl > 0)
            memcpy(data_ + at, replacement, static_cast<size_t>(rl) * sizeof(T));
        current = current - nl + rl;
        data_[current] = 0;
        position = at + rl;
    }
    if (newLength <= L)
        reserve(newLength, false);
    length_ = newLength;
    return count;
}

template <typename T>
void BaseString<T>::erase(uint32_t pos, uint32_t count)
{
    if (data_ == nullptr || count == 0)
        return;
    const uint32_t L = length();
    if (pos >= L)
        return;
    if (count == 0xFFFFFFFFu || static_cast<uint64_t>(pos) + count >= L) {
        data_[pos] = 0;
        length_ = pos;
        return;
    }
    memmove(data_ + pos, data_ + pos + count, static_cast<size_t>(L - pos - count + 1) * sizeof(T));
    length_ = L - count;
}

template <typename T>
void BaseString<T>::trimLeft()
{
    if (data_ == nullptr)
        return;
    uint32_t skip = 0;
    while (data_[skip] && string_detail::is_white(
                              static_cast<uint32_t>(static_cast<typename std::make_unsigned<T>::type>(data_[skip]))))
        ++skip;
    if (skip == 0)
        return;
    uint32_t i = 0;
    do {
        data_[i] = data_[i + skip];
    } while (data_[i++] != 0);
    if (length_ != kNotCounted)
        length_ -= skip;
}

template <typename T>
void BaseString<T>::trimRight()
{
    if (data_ == nullptr)
        return;
    uint32_t L = length();
    while (L > 0 && string_detail::is_white(
                        static_cast<uint32_t>(static_cast<typename std::make_unsigned<T>::type>(data_[L - 1])))) {
        data_[L - 1] = 0;
        --L;
    }
    length_ = L;
}

template <typename T>
void BaseString<T>::release()
{
    if (data_ != nullptr)
        AllocBase::_free(data_);
    data_ = nullptr;
    exponent_ = 0;
    length_ = kNotCounted;
}

}  // namespace vtl
