// Runs random sequences of BaseString operations on two narrow and two wide strings beside a
// std::basic_string model of each, and checks after every step that text, null state, cached length
// and buffer sizes agree with the model. Allocations fail on demand: a failed append or replacement
// must leave the string as it was.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "text/BaseString.h"

namespace {

// Turns each fuzz input into at most 64 calls of step, each of which picks a target string, a peer
// and one operation, and applies it to the string and to its Model. verify then compares the two.
// failingAlloc refuses memory while failAllocations is set and counts the refusals, so step can
// demand that a refused allocation and a MemoryException occur together. Where a failure leaves
// the text unspecified, resync copies the string's state into the model so that later steps start
// in agreement.
bool failAllocations = false;
int failedAllocations = 0;

// The models use the standard allocator and do not come through here, so a refusal hits only the
// strings under test.
void* failingAlloc(size_t bytes)
{
    if (failAllocations) {
        ++failedAllocations;
        return nullptr;
    }
    return malloc(bytes);
}

// Aborting makes the fuzzer report the input at hand as a crash and keep it for replay.
[[noreturn]] void fail(const char* what, const char* detail = "")
{
    fprintf(stderr, "basestring: %s %s\n", what, detail);
    abort();
}

void check(bool condition, const char* what)
{
    if (!condition)
        fail(what);
}

template <typename T>
using Text = std::basic_string<T>;

// The longest text an operation may make: past several buffer doublings, and short enough that the
// quadratic replaceAll and the checks after every step stay fast. Self-appends double a text and
// replaceAll can multiply it, so 64 unbounded steps reach hundreds of megabytes and one input runs
// for seconds.
constexpr size_t kLongestText = 1 << 12;

template <typename T>
struct Model {
    // Null and empty are different states. A null model also has an empty text, so the cases can
    // use text.size() without testing null first.
    bool null = true;
    Text<T> text;
};

template <typename T>
struct Slot {
    vtl::BaseString<T> string;
    Model<T> model;
};

// The extra unit is the terminator: 15 units fit in 16, while 16 units need 32.
uint32_t capacityFor(uint32_t n)
{
    uint32_t capacity = 16;
    while (capacity < n + 1)
        capacity <<= 1;
    return capacity;
}

// Only ASCII letters fold. 0xC9 and 0xE9, both in the test alphabet, must stay different in a
// search that ignores case.
inline uint32_t fold(uint32_t unit)
{
    return (unit >= 'A' && unit <= 'Z') ? unit + 0x20 : unit;
}

// 0xA0 counts as white space besides blank, tab, line feed and carriage return, so both trims must
// remove it.
inline bool white(uint32_t unit)
{
    return unit == 0x20 || unit == 0x09 || unit == 0x0A || unit == 0x0D || unit == 0xA0;
}

// Goes through the unsigned type because a signed char holding 0xE9 would otherwise widen to
// 0xFFFFFFE9 and look like a unit that cannot be narrowed.
template <typename T>
uint32_t unitValue(T unit)
{
    return static_cast<uint32_t>(static_cast<typename std::make_unsigned<T>::type>(unit));
}

// A text without terminator units, mostly from a small alphabet so that searches hit.
template <typename T>
Text<T> consumeText(FuzzedDataProvider& in, size_t maxLength = 40)
{
    // Letters in both cases serve findNoCase, the blanks serve the trims, and the units above 0x7F
    // show up sign extension.
    static const uint32_t alphabet[] = {'a', 'A', 'b', 'B', 'z', ' ', '\t', '\r', '\n', 0xA0, 0xE9, 0xC9};
    const size_t n = in.ConsumeIntegralInRange<size_t>(0, maxLength);
    Text<T> text;
    for (size_t i = 0; i < n && in.remaining_bytes() > 0; ++i) {
        uint8_t pick = in.ConsumeIntegral<uint8_t>();
        uint32_t unit;
        // Picks 0 to 199 index the alphabet: 13 % 12 is 1, an 'A'. In wide texts 250 to 255 give
        // units from 0x100 to 0x1FF. The rest give 1 to 255, never 0, which would end the text
        // early.
        if (pick < 200)
            unit = alphabet[pick % (sizeof alphabet / sizeof alphabet[0])];
        else if (sizeof(T) == 2 && pick >= 250)
            unit = 0x100u + in.ConsumeIntegral<uint8_t>();  // cannot be narrowed
        else
            unit = 1u + in.ConsumeIntegralInRange<uint32_t>(0, 0xFE);
        text.push_back(static_cast<T>(unit));
    }
    return text;
}

// What the string holds, read within its buffer: a text that runs past the buffer fails.
template <typename T>
Text<T> contents(const vtl::BaseString<T>& s)
{
    // verify and resync test for null before they call this, so there is a buffer to read.
    const uint32_t capacity = s.capacity();
    const T* data = s.c_str();
    uint32_t i = 0;
    while (i < capacity && data[i] != 0)
        ++i;
    // Reaching the capacity means that no terminator was found inside the buffer.
    check(i < capacity, "text runs past its buffer");
    return Text<T>(data, i);
}

template <typename T>
void verify(Slot<T>& slot)
{
    vtl::BaseString<T>& s = slot.string;
    if (slot.model.null) {
        check(s.isNull(), "string should be null");
        check(s.exponent() == 0, "null string with an exponent");
        check(s.length() == 0 && s.cachedLength() == 0, "null string length");
        return;
    }
    check(!s.isNull(), "string should have a buffer");
    // An exponent of 4 stands for the smallest buffer, 16 units, the same start as in capacityFor.
    check(s.exponent() >= 4 && s.exponent() <= 31, "exponent out of range");
    const Text<T> actual = contents(s);
    if (actual != slot.model.text)
        fail("text differs from the model");
    // Read before length() is called, since that call may count the text and store the result,
    // which would hide a stale value.
    const uint32_t cached = s.cachedLength();
    check(cached == vtl::BaseString<T>::kNotCounted || cached == actual.size(), "cached length wrong");
    check(s.length() == actual.size(), "length wrong");
}

// Units of the other width converted to this one; false when a unit cannot be narrowed.
template <typename T, typename U>
bool convertModel(const Text<U>& in, Text<T>& out)
{
    // When the result is false, out holds just the units before the one that failed. Callers use
    // it only after they have checked for true.
    out.clear();
    for (U unit : in) {
        const uint32_t value = unitValue(unit);
        // Widening cannot fail, so the test applies to a narrow target alone.
        if (sizeof(T) == 1 && value > 0xFF)
            return false;
        out.push_back(static_cast<T>(value));
    }
    return true;
}

// The bound on start keeps every index inside the text. For "xAB" and "ab", a search from 0 gives
// 1, while one from 2 gives -1 because 2 + 2 exceeds 3.
template <typename T>
int32_t modelFindNoCase(const Text<T>& text, const Text<T>& needle, uint32_t from)
{
    for (size_t start = from; start + needle.size() <= text.size(); ++start) {
        size_t i = 0;
        while (i < needle.size() && fold(unitValue(text[start + i])) == fold(unitValue(needle[i])))
            ++i;
        if (i == needle.size())
            return static_cast<int32_t>(start);
    }
    return -1;
}

// Matches are taken from the left without overlap, and inserted text is not searched again.
// Replacing "aa" with "b" in "aaa" gives "ba" and a count of 1.
template <typename T>
uint32_t modelReplaceAll(Text<T>& text, const Text<T>& needle, const Text<T>& replacement)
{
    if (text.empty() || needle.empty())
        return 0;
    Text<T> out;
    uint32_t count = 0;
    size_t position = 0;
    for (size_t hit; (hit = text.find(needle, position)) != Text<T>::npos; position = hit + needle.size()) {
        out.append(text, position, hit - position);
        out.append(replacement);
        ++count;
    }
    out.append(text, position, Text<T>::npos);
    text = out;
    return count;
}

template <typename T>
Text<T> narrowText(const char* text)
{
    Text<T> out;
    for (; *text; ++text)
        out.push_back(static_cast<T>(static_cast<unsigned char>(*text)));
    return out;
}

// The message of a failed narrowing names the first unit above 0xFF.
template <typename U>
void checkNarrowingMessage(const vtl::Exception& e, const Text<U>& source, size_t limit)
{
    // Only the first limit units were part of the operation, so a wide unit after them cannot
    // explain the exception.
    for (size_t i = 0; i < source.size() && i < limit; ++i) {
        const uint32_t value = unitValue(source[i]);
        if (value > 0xFF) {
            char expected[64];
            // For a unit of 0x1e9 the message must begin with "Unable to convert character 0x1e9".
            // Anything after that is not compared.
            snprintf(expected, sizeof expected, "Unable to convert character 0x%x", value);
            const Text<wchar16> wanted = narrowText<wchar16>(expected);
            const wchar16* what = e.what();
            check(Text<wchar16>(what).compare(0, wanted.size(), wanted) == 0, "narrowing message");
            return;
        }
    }
    fail("narrowing threw without a unit above 0xFF");
}

// The string after an operation whose result is unspecified: any valid text.
template <typename T>
void resync(Slot<T>& slot)
{
    // Even an unspecified result must be well formed: contents still aborts when the text has no
    // terminator inside its buffer.
    if (slot.string.isNull()) {
        slot.model.null = true;
        slot.model.text.clear();
    } else {
        slot.model.null = false;
        slot.model.text = contents(slot.string);
    }
}

// Runs one operation in three stages: draw the input, apply it to string and model, then check the
// outcome. A case sets need and mayFailInPlace before it calls the string, because the handler and
// the checks at the end read them whichever way the case ends.
template <typename T, typename O>
void step(FuzzedDataProvider& in, Slot<T>* slots, Slot<O>* others)
{
    using Other = typename vtl::BaseString<T>::Other;
    static_assert(std::is_same<Other, O>::value, "slots of the other width");
    // Both draws may give the same slot, which is how appending, assigning and moving a string to
    // itself get tested.
    Slot<T>& slot = slots[in.ConsumeBool() ? 1 : 0];
    Slot<T>& peer = slots[in.ConsumeBool() ? 1 : 0];
    vtl::BaseString<T>& s = slot.string;
    Model<T>& m = slot.model;

    // 16 of 256 values, so about one step in sixteen has its allocations refused.
    const bool failing = in.ConsumeIntegral<uint8_t>() < 16;
    const bool wasNull = m.null;
    // A full copy, needed to put the model back when a growth fails.
    const Model<T> before = m;
    const uint32_t capacityBefore = s.capacity();
    uint32_t need = 0;            // units the operation asks room for (a grown buffer fits exactly need)
    bool growthChecked = true;    // whether a new buffer must have the smallest size for need
    bool mayFailInPlace = false;  // assignments overwrite before they find the text too long

    failedAllocations = 0;
    failAllocations = failing;
    const int op = in.ConsumeIntegralInRange<int>(0, 17);
    try {
        switch (op) {
        case 0: {  // assign, same width; sometimes a null text or the string's own text
            const int kind = in.ConsumeIntegralInRange<int>(0, 7);
            mayFailInPlace = true;
            if (kind == 0) {
                s.assign(static_cast<const T*>(nullptr));
                m = Model<T>();
            } else if (kind == 1 && !m.null) {
                s.assign(s.c_str());
                // The cached length must be known afterwards, not left at kNotCounted.
                check(s.cachedLength() == m.text.size(), "self-assignment leaves the length counted");
            } else {
                const Text<T> t = consumeText<T>(in);
                // An empty text still gives the string a buffer: the result is empty, not null.
                need = static_cast<uint32_t>(t.size() > 0 ? t.size() : 1);
                s.assign(t.c_str());
                m.null = false;
                m.text = t;
            }
            break;
        }
        case 1: {  // assign from a text of the other width
            const Text<O> t = consumeText<O>(in);
            mayFailInPlace = true;
            need = static_cast<uint32_t>(t.size() > 0 ? t.size() : 1);
            Text<T> converted;
            const bool convertible = convertModel(t, converted);
            try {
                s.assign(t.c_str());
                check(convertible, "narrowing a unit above 0xFF did not throw");
                m.null = false;
                m.text = converted;
            } catch (const vtl::MemoryException&) {
                // Passed on to the outer handler. Otherwise the vtl::Exception clause below could
                // take a refused allocation for a failed narrowing.
                throw;
            } catch (const vtl::Exception& e) {
                check(!convertible, "conversion threw");
                checkNarrowingMessage(e, t, t.size());
                // The string may have been partly overwritten before the bad unit was met, so the
                // model takes over whatever is there.
                resync(slot);
            }
            break;
        }
        case 2: {  // counted append, same width; a count beyond the text takes only what it holds
            const Text<T> t = consumeText<T>(in);
            // Up to 4 more than the text holds, to show that the append stops at the terminator.
            const uint32_t n = in.ConsumeIntegralInRange<uint32_t>(0, static_cast<uint32_t>(t.size()) + 4);
            const uint32_t taken = n < t.size() ? n : static_cast<uint32_t>(t.size());
            // Appending a null text changes nothing whatever the count, so the model is left alone
            // and need stays 0.
            if (in.ConsumeIntegral<uint8_t>() < 20) {
                s.append(static_cast<const T*>(nullptr), n);
                break;
            }
            need = static_cast<uint32_t>(m.text.size()) + taken;
            s.append(t.c_str(), n);
            // Appending nothing to a null string must leave it null, not turn it into an empty
            // one.
            if (!(m.null && taken == 0)) {
                m.null = false;
                m.text.append(t, 0, taken);
            }
            break;
        }
        case 3: {  // append of a text of the other width
            const Text<O> t = consumeText<O>(in);
            need = static_cast<uint32_t>(m.text.size() + t.size());
            Text<T> converted;
            const bool convertible = convertModel(t, converted);
            try {
                s.append(t.c_str());
                check(convertible, "narrowing a unit above 0xFF did not throw");
                if (!(m.null && t.empty())) {
                    m.null = false;
                    m.text += converted;
                }
            } catch (const vtl::MemoryException&) {
                throw;
            } catch (const vtl::Exception& e) {
                check(!convertible, "conversion threw");
                checkNarrowingMessage(e, t, t.size());
                resync(slot);
            }
            break;
        }
        case 4: {  // append of a string: the other one or itself
            // Leaves before either side is touched, so string and model still agree and the checks
            // at the end hold.
            if (m.text.size() + peer.model.text.size() > kLongestText)
                break;
            // The peer may be the target itself, so its state and text are copied before the model
            // changes.
            const bool peerWasNull = peer.model.null;
            const Text<T> tail = peer.model.text;
            need = static_cast<uint32_t>(m.text.size() + tail.size());
            s.append(peer.string);
            if (!peerWasNull && !(m.null && tail.empty())) {
                m.null = false;
                m.text += tail;
            }
            if (!peer.model.null)
                check(peer.string.cachedLength() == peer.model.text.size(), "append counts the other's length");
            break;
        }
        case 5: {
            const int32_t value = in.ConsumeIntegral<int32_t>();
            // The longest result is -2147483648, which adds 11 units.
            const Text<T> digits = narrowText<T>(std::to_string(value).c_str());
            need = static_cast<uint32_t>(m.text.size() + digits.size());
            s.appendInteger(value);
            m.null = false;
            m.text += digits;
            break;
        }
        case 6: {  // find and findNoCase, with a null or empty needle now and then
            const Text<T> needle = consumeText<T>(in, 4);
            // Runs to two past the end, so starts at and beyond the terminator are covered.
            const uint32_t from = in.ConsumeIntegralInRange<uint32_t>(0, static_cast<uint32_t>(m.text.size()) + 2);
            const bool nullNeedle = in.ConsumeIntegral<uint8_t>() < 16;
            const T* n = nullNeedle ? nullptr : needle.c_str();
            const uint32_t L = static_cast<uint32_t>(m.text.size());
            int32_t expected = -1;
            // The two searches differ at the end of the text. With 3 units, an empty needle and
            // from at 3, find must give -1 but findNoCase must give 3.
            if (!nullNeedle && from < L) {
                const size_t hit = m.text.find(needle, from);
                expected = hit == Text<T>::npos ? -1 : static_cast<int32_t>(hit);
            }
            check(s.find(n, from) == expected, "find");
            expected = -1;
            if (!nullNeedle && from <= L)
                expected = needle.empty() ? static_cast<int32_t>(from) : modelFindNoCase(m.text, needle, from);
            check(s.findNoCase(n, from) == expected, "findNoCase");
            break;
        }
        case 7: {  // replaceAll; the needle sometimes a piece of the string's own text
            Text<T> needle = consumeText<T>(in, 3);
            const T* needlePointer = needle.c_str();
            if (in.ConsumeIntegral<uint8_t>() < 32 && !m.null && !m.text.empty()) {
                const uint32_t at = in.ConsumeIntegralInRange<uint32_t>(0, static_cast<uint32_t>(m.text.size()) - 1);
                // This needle points into the buffer that replaceAll may rewrite or replace. It
                // runs to the terminator, so the model searches for the whole rest of the text
                // from that position.
                needlePointer = s.c_str() + at;
                needle = m.text.substr(at);
            }
            const bool nullReplacement = in.ConsumeIntegral<uint8_t>() < 16;
            // A null replacement acts as an empty one: the matches are deleted.
            const Text<T> replacement = nullReplacement ? Text<T>() : consumeText<T>(in, 5);
            Text<T> modelText = m.text;
            const uint32_t expected = modelReplaceAll(modelText, needle, replacement);
            // The result is worked out on a copy of the text first, so one that is too long can be
            // dropped before the string is called.
            if (modelText.size() > kLongestText)
                break;
            // The final size, not a sum of growth steps: a new buffer has to fit the finished text
            // exactly.
            need = static_cast<uint32_t>(modelText.size());
            const uint32_t count = s.replaceAll(needlePointer, nullReplacement ? nullptr : replacement.c_str());
            check(count == expected, "replaceAll count");
            m.text = modelText;
            break;
        }
        case 8: {
            const uint32_t pos = in.ConsumeIntegralInRange<uint32_t>(0, static_cast<uint32_t>(m.text.size()) + 2);
            uint32_t count = in.ConsumeIntegralInRange<uint32_t>(0, static_cast<uint32_t>(m.text.size()) + 2);
            // The largest count means "to the end". Added to the position it would wrap in 32
            // bits: 2 + 0xFFFFFFFF is 1.
            if (in.ConsumeIntegral<uint8_t>() < 32)
                count = 0xFFFFFFFFu;
            s.erase(pos, count);
            // A start at or past the end erases nothing, and a null string stays null.
            if (!m.null && count != 0 && pos < m.text.size())
                m.text.erase(pos, count == 0xFFFFFFFFu ? Text<T>::npos : count);
            break;
        }
        case 9: {
            const uint32_t cachedBefore = s.cachedLength();
            s.trimLeft();
            size_t skip = 0;
            while (skip < m.text.size() && white(unitValue(m.text[skip])))
                ++skip;
            // With nothing to remove, the cached length must be neither counted nor discarded.
            if (skip == 0 && !m.null)
                check(s.cachedLength() == cachedBefore, "trimLeft without white space touches the length");
            m.text.erase(0, skip);
            break;
        }
        case 10: {
            s.trimRight();
            while (!m.text.empty() && white(unitValue(m.text.back())))
                m.text.pop_back();
            break;
        }
        case 11:
            s.release();
            // Release leads back to null, not to an empty text.
            m = Model<T>();
            break;
        case 12: {  // reserve with the text kept, on a counted string
            const uint32_t n = in.ConsumeIntegralInRange<uint32_t>(0, 300);
            s.length();
            need = n;
            s.reserve(n, false);
            // Reserving 0 empties the text but does not give a null string a buffer. With 5
            // reserved, a text of 20 units keeps its first 5, and a null string becomes an empty
            // one.
            if (n == 0) {
                if (!m.null)
                    m.text.clear();
            } else {
                m.null = false;
                if (m.text.size() > n)
                    m.text.resize(n);
            }
            break;
        }
        case 13: {  // copies and moves
            // The buffer can come from another string here, so its size cannot be foretold from
            // need.
            growthChecked = false;
            mayFailInPlace = true;
            const int kind = in.ConsumeIntegralInRange<int>(0, 2);
            if (kind == 0) {
                vtl::BaseString<T> copy(peer.string);
                s = std::move(copy);
            } else if (kind == 1) {
                s = peer.string;
            } else {
                vtl::BaseString<T> moved(std::move(peer.string));
                // The peer has already given up its text at this point. If this copy fails, the
                // text is lost with the temporary, which is why the handler resyncs the peer as
                // well.
                vtl::BaseString<T> back(moved);
                peer.string = std::move(moved);
                s = std::move(back);
            }
            // The peer's model needs no change, because each of the three ways leaves the peer
            // holding its text.
            m = peer.model;
            break;
        }
        case 14: {  // construction from a string of the other width
            growthChecked = false;
            mayFailInPlace = true;
            Slot<O>& source = others[in.ConsumeBool() ? 1 : 0];
            Text<T> converted;
            const bool convertible = convertModel(source.model.text, converted);
            try {
                // Built apart from the target, so a failed narrowing leaves string and model as
                // they were and its handler has nothing to resync.
                vtl::BaseString<T> made(source.string);
                check(source.model.null || convertible, "narrowing a unit above 0xFF did not throw");
                s = std::move(made);
                m.null = source.model.null;
                m.text = converted;
            } catch (const vtl::MemoryException&) {
                throw;
            } catch (const vtl::Exception& e) {
                check(!convertible, "conversion threw");
                checkNarrowingMessage(e, source.model.text, source.model.text.size());
            }
            break;
        }
        case 15:
        case 16: {  // narrow strings: the counted narrowing, from a text or from a wide string
            // A wide step does nothing for these two operations, and its string and model stay in
            // agreement.
            if (sizeof(T) != 1)
                break;
            mayFailInPlace = true;
            Text<wchar16> t;
            uint32_t n;
            Slot<O>& source = others[in.ConsumeBool() ? 1 : 0];
            const bool fromString = op == 16;
            if (fromString) {
                const Text<O>& st = source.model.text;
                // Copied unit by unit because this code is compiled for the wide case too, where
                // the other strings are narrow.
                t.assign(st.begin(), st.end());
                n = static_cast<uint32_t>(t.size());
            } else {
                t = consumeText<wchar16>(in);
                n = in.ConsumeIntegralInRange<uint32_t>(0, static_cast<uint32_t>(t.size()) + 3);
            }
            const bool nullText = fromString ? source.model.null : in.ConsumeIntegral<uint8_t>() < 16;
            const size_t taken = n < t.size() ? n : t.size();
            // Only the units taken decide whether narrowing may throw. In a text of 'a', 'b' and
            // 0x100 with a count of 2, the last unit must do no harm.
            Text<wchar16> piece = t.substr(0, taken);
            Text<T> converted;
            const bool convertible = convertModel(piece, converted);
            need = static_cast<uint32_t>(taken);
            try {
                if (fromString)
                    s.assign(source.string);
                else
                    s.assign(nullText ? nullptr : t.c_str(), n);
                check(nullText || convertible, "narrowing a unit above 0xFF did not throw");
                // Three outcomes: a null text makes the string null, a piece with units replaces
                // the text, and an empty piece clears it but leaves a null string null. The
                // uncounted assign of case 0 differs, as an empty text gives a buffer there.
                if (nullText) {
                    m = Model<T>();
                } else if (taken > 0) {
                    m.null = false;
                    m.text = converted;
                } else if (!m.null) {
                    m.text.clear();
                }
                if (fromString && !source.model.null)
                    check(source.string.cachedLength() == source.model.text.size(), "assign counts the other's length");
            } catch (const vtl::MemoryException&) {
                throw;
            } catch (const vtl::Exception& e) {
                check(!convertible, "conversion threw");
                checkNarrowingMessage(e, piece, piece.size());
                resync(slot);
            }
            break;
        }
        case 17: {  // assignment of a string of the same width (itself: its length gets counted)
            mayFailInPlace = true;
            // An empty peer asks for one unit and a null one is counted the same way, though a
            // string that ends up null skips the size check.
            need = static_cast<uint32_t>(peer.model.text.size() > 0 ? peer.model.text.size() : 1);
            s.assign(peer.string);
            if (&peer == &slot && !m.null)
                check(s.cachedLength() == m.text.size(), "self-assignment counts the length");
            m = peer.model;
            break;
        }
        }
    } catch (const vtl::MemoryException& e) {
        failAllocations = false;
        // The exception must come from a refused allocation, not from a size or state the string
        // misjudged.
        check(failedAllocations > 0, "MemoryException without a failed allocation");
        check(e.bytesPerUnit() == sizeof(T), "MemoryException unit size");
        // Two promises are told apart here. Assignments may leave any valid text behind, while
        // appends, replaceAll and reserve must leave text, null state and buffer size untouched.
        if (mayFailInPlace) {
            resync(slot);
            resync(peer);  // a move through a temporary may have been cut short
        } else {
            // Undoes any change the case made to the model before the exception.
            m = before;
            if (wasNull)
                check(s.isNull(), "a failed growth gave a null string a buffer");
            check(s.capacity() == capacityBefore, "a failed growth changed the buffer");
        }
        verify(slot);
        return;
    }
    failAllocations = false;
    // The reverse of the check in the handler: a refusal may not be swallowed. A step picked to
    // fail that needed no memory still passes.
    check(failedAllocations == 0, "an allocation failed and nothing threw");
    verify(slot);
    verify(peer);

    // Buffers never shrink, and a new one is the smallest power of two (at least 16) above need.
    if (!growthChecked || s.isNull())
        return;
    // A string that was null had no buffer to compare with.
    if (!wasNull && op != 13 && op != 14)
        check(s.capacity() >= capacityBefore, "a buffer shrank");
    // Keeping the old buffer is always allowed: a 3-unit text assigned over a 100-unit one may
    // stay at 128. When 20 units outgrow 16, the new size must be 32, not 64.
    if (s.capacity() != capacityBefore && s.capacity() != capacityFor(need)) {
        char detail[96];
        snprintf(detail, sizeof detail, "op %d: capacity %u for %u units (was %u)", op, s.capacity(), need,
                 capacityBefore);
        fail("grown buffer has the wrong size:", detail);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The fuzzer calls this once at startup, so the hook is in place before the first string
    // allocates.
    vtl::AllocBase::setAllocHook(failingAlloc);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzedDataProvider in(data, size);
    // Fresh null strings for every input, so a failure depends on that input alone and can be
    // replayed from it.
    Slot<char> narrow[2];
    Slot<wchar16> wide[2];
    for (int steps = 0; steps < 64 && in.remaining_bytes() > 0; ++steps) {
        // The slot arrays change places with the types, so conversions between the widths are
        // tested in both directions.
        if (in.ConsumeBool())
            step<char, wchar16>(in, narrow, wide);
        else
            step<wchar16, char>(in, wide, narrow);
    }
    return 0;
}
