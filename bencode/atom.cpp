/*
 * Implements the value tree behind bencoded data: integers, strings, lists and dictionaries that
 * can measure, print and copy themselves. Containers own their children through unique_ptr, so
 * measuring, printing and cloning recurse down the tree, and removing an entry destroys everything
 * below it. Accessors hand out borrowed pointers that last only as long as the entry stays in its
 * container. Dictionary entries are kept in key order, which bencoding requires, and insertion,
 * lookup and copying all rely on that order.
 */
#include "bencode/atom.h"

#include <charconv>
#include <cstdlib>

#include "base/log.h"

namespace {

// The longest int64_t, -9223372036854775808, takes 20 characters, so the buffer is large enough
// and to_chars cannot fail here.
std::size_t decimalLength(int64_t value) {
    char text[24];
    auto result = std::to_chars(text, text + sizeof text, value);
    return static_cast<std::size_t>(result.ptr - text);
}

std::string decimalText(int64_t value) {
    char text[24];
    auto result = std::to_chars(text, text + sizeof text, value);
    // to_chars writes no terminating zero, so the text is bounded by the returned end pointer.
    return std::string(text, result.ptr);
}

std::size_t digitCount(std::size_t n) {
    // Starts at 1 because zero also takes a digit: an empty string is encoded as "0:".
    std::size_t digits = 1;
    while (n >= 10) {
        n /= 10;
        ++digits;
    }
    return digits;
}

// A value that none of the five kinds claims cannot be copied into a tree of known kinds.
bool isKnownKind(const Atom& atom) {
    return atom.isInt() || atom.isLong() || atom.isString() || atom.isList() || atom.isDictionary();
}

}  // namespace

// The two extra bytes are the "i" and "e" around the digits: 42 becomes i42e, 4 bytes.
std::size_t AtomInt::encodedLength() const { return decimalLength(value_) + 2; }
std::size_t AtomInt::contentLength() const { return decimalLength(value_); }
std::string AtomInt::toText() const { return decimalText(value_); }
std::unique_ptr<Atom> AtomInt::clone() const { return std::make_unique<AtomInt>(value_); }

std::size_t AtomLong::encodedLength() const { return decimalLength(value_) + 2; }
std::size_t AtomLong::contentLength() const { return decimalLength(value_); }
std::string AtomLong::toText() const { return decimalText(value_); }
std::unique_ptr<Atom> AtomLong::clone() const { return std::make_unique<AtomLong>(value_); }

// Length prefix, colon and bytes: "spam" becomes 4:spam, 4 + 1 + 1 = 6.
std::size_t AtomString::encodedLength() const { return value_.size() + digitCount(value_.size()) + 1; }
std::unique_ptr<Atom> AtomString::clone() const { return std::make_unique<AtomString>(value_); }

// Deep copy: each child is cloned, so the two lists share nothing. A child of unknown kind is
// logged and left out, which can make the copy shorter than the source.
AtomList::AtomList(const AtomList& other) : Atom() {
    for (const auto& item : other.items_) {
        if (!isKnownKind(*item)) {
            Log::write("error copying list - found invalid atom, ignoring");
            continue;
        }
        items_.push_back(item->clone());
    }
}

std::size_t AtomList::encodedLength() const {
    // Room for the opening "l" and closing "e"; an empty list is "le".
    std::size_t length = 2;
    for (const auto& item : items_) {
        length += item->encodedLength();
    }
    return length;
}

// Sums the children's contents without any framing: a list of 42 and 7 gives 3, while its encoded
// length is 9.
std::size_t AtomList::contentLength() const {
    std::size_t length = 0;
    for (const auto& item : items_) {
        length += item->contentLength();
    }
    return length;
}

std::string AtomList::toText() const {
    std::string text = "[";
    bool first = true;
    for (const auto& item : items_) {
        if (!first) {
            text += ", ";
        }
        first = false;
        text += item->toText();
    }
    text += "]";
    return text;
}

std::unique_ptr<Atom> AtomList::clone() const { return std::make_unique<AtomList>(*this); }

// The pointers stay owned by the list, in list order; deleting an item leaves its pointer here
// dangling.
std::vector<Atom*> AtomList::items() const {
    std::vector<Atom*> result;
    result.reserve(items_.size());
    for (const auto& item : items_) {
        result.push_back(item.get());
    }
    return result;
}

// Null is dropped, since the other methods dereference the items without checking.
void AtomList::addItem(std::unique_ptr<Atom> item) {
    if (item) {
        items_.push_back(std::move(item));
    }
}

void AtomList::addItemAtRandom(std::unique_ptr<Atom> item) {
    if (!item) {
        return;
    }
    // Handled apart because the remainder by a size of zero is undefined.
    if (items_.empty()) {
        items_.push_back(std::move(item));
        return;
    }
    // With three items the index is 0, 1 or 2, so the new item goes in front of an existing one
    // and the last item stays last.
    std::size_t index = static_cast<unsigned>(std::rand()) % items_.size();
    items_.insert(items_.begin() + static_cast<std::ptrdiff_t>(index), std::move(item));
}

// Matches by address, not by equal value, and destroys the item found; an unknown pointer changes
// nothing.
void AtomList::deleteItem(const Atom* item) {
    for (auto it = items_.begin(); it != items_.end(); ++it) {
        if (it->get() == item) {
            items_.erase(it);
            return;
        }
    }
}

std::unique_ptr<Atom> AtomList::takeFront() {
    if (items_.empty()) {
        return nullptr;
    }
    // Ownership moves out first, so pop_front removes only an emptied slot and the caller keeps
    // the atom alive.
    std::unique_ptr<Atom> front = std::move(items_.front());
    items_.pop_front();
    return front;
}

AtomDictionary::AtomDictionary(const AtomDictionary& other) : Atom() {
    for (const auto& entry : other.entries_) {
        if (!isKnownKind(*entry.value)) {
            Log::write("error copying dictionary - found invalid atom, ignoring");
            continue;
        }
        // The source is already in key order, so each pair goes in at the end without a search.
        entries_.emplace_hint(entries_.end(), Entry{std::make_unique<AtomString>(entry.key->value()), entry.value->clone()});
    }
}

// Adds the "d" and "e" to the encoded pairs: a key "a" with the integer 1 is d1:ai1ee, 2 + 3 + 3 =
// 8.
std::size_t AtomDictionary::encodedLength() const {
    std::size_t length = 2;
    for (const auto& entry : entries_) {
        length += entry.key->encodedLength() + entry.value->encodedLength();
    }
    return length;
}

std::size_t AtomDictionary::contentLength() const {
    std::size_t length = 0;
    for (const auto& entry : entries_) {
        length += entry.key->contentLength() + entry.value->contentLength();
    }
    return length;
}

std::string AtomDictionary::toText() const {
    std::string text = "{";
    bool first = true;
    for (const auto& entry : entries_) {
        if (!first) {
            text += ", ";
        }
        first = false;
        text += entry.key->toText();
        text += ": ";
        text += entry.value->toText();
    }
    text += "}";
    return text;
}

std::unique_ptr<Atom> AtomDictionary::clone() const { return std::make_unique<AtomDictionary>(*this); }

// In key order, so that index i here belongs to index i of values(). Changing a key's text through
// these pointers would break the order the lookups depend on.
std::vector<AtomString*> AtomDictionary::keys() const {
    std::vector<AtomString*> result;
    result.reserve(entries_.size());
    for (const auto& entry : entries_) {
        result.push_back(entry.key.get());
    }
    return result;
}

std::vector<Atom*> AtomDictionary::values() const {
    std::vector<Atom*> result;
    result.reserve(entries_.size());
    for (const auto& entry : entries_) {
        result.push_back(entry.value.get());
    }
    return result;
}

// Takes ownership of both and replaces any entry with an equal key. If either is null the call
// does nothing, so a null value does not delete an existing entry.
void AtomDictionary::setItem(std::unique_ptr<AtomString> key, std::unique_ptr<Atom> value) {
    if (!key || !value) {
        return;
    }
    std::string_view keyText = key->value();
    // Keys that arrive in ascending order (a decoded file, a record built field by field) go in
    // at the end without a search.
    if (entries_.empty() || std::string_view(entries_.rbegin()->key->value()) < keyText) {
        entries_.emplace_hint(entries_.end(), Entry{std::move(key), std::move(value)});
        return;
    }
    // Finds the first key not below the new one. Adding "left" to "ip" and "port" stops at "port",
    // a different key, so the pair goes in just before it. For an equal key, erase returns the
    // following entry, which is again the right place to insert.
    auto position = entries_.lower_bound(keyText);
    if (position != entries_.end() && std::string_view(position->key->value()) == keyText) {
        // A caller handing back the very value stored under this key keeps it alive: only the old
        // key object goes.
        if (position->value.get() == value.get()) {
            position->value.release();
        }
        position = entries_.erase(position);
    }
    entries_.emplace_hint(position, Entry{std::move(key), std::move(value)});
}

// Copies the key into its own atom; the overload above does the rest, including dropping a null
// value.
void AtomDictionary::setItem(std::string_view key, std::unique_ptr<Atom> value) {
    setItem(std::make_unique<AtomString>(key), std::move(value));
}

// Returns a borrowed pointer, or null when the key is absent; replacing or deleting the entry ends
// its life.
Atom* AtomDictionary::getItem(std::string_view key) const {
    auto found = entries_.find(key);
    return found == entries_.end() ? nullptr : found->value.get();
}

void AtomDictionary::deleteItem(std::string_view key) {
    auto found = entries_.find(key);
    if (found != entries_.end()) {
        entries_.erase(found);
    }
}

// Returns the entry after the removed one, so a caller can delete while walking the dictionary.
// The position must refer to an existing entry, not the end.
AtomDictionary::Entries::const_iterator AtomDictionary::erase(Entries::const_iterator position) {
    return entries_.erase(position);
}
