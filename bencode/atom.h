// The tree of bencoded values ("atoms"): integers of 32 and 64 bits, byte strings, lists, and
// dictionaries whose keys stay in ascending unsigned byte order. Containers own what they hold;
// pointers returned by accessors are borrowed and live as long as the entry stays in its container.
// Thread: a tree is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

class Atom {
public:
    virtual ~Atom() = default;
    virtual bool isInt() const { return false; }
    virtual bool isLong() const { return false; }
    virtual bool isString() const { return false; }
    virtual bool isList() const { return false; }
    virtual bool isDictionary() const { return false; }
    // Bytes of the value's bencoding; equals encode(*this).size().
    virtual std::size_t encodedLength() const = 0;
    // Length of the content without the bencoding's framing.
    virtual std::size_t contentLength() const = 0;
    // A readable form: "[1, x]", "{a: 2}", strings as their bytes.
    virtual std::string toText() const = 0;
    // A deep copy of the same kind.
    virtual std::unique_ptr<Atom> clone() const = 0;
};

class AtomInt final : public Atom {
public:
    explicit AtomInt(int32_t value) : value_(value) {}
    bool isInt() const override { return true; }
    std::size_t encodedLength() const override;
    std::size_t contentLength() const override;
    std::string toText() const override;
    std::unique_ptr<Atom> clone() const override;
    int32_t value() const { return value_; }

private:
    int32_t value_;
};

class AtomLong final : public Atom {
public:
    explicit AtomLong(int64_t value) : value_(value) {}
    bool isLong() const override { return true; }
    std::size_t encodedLength() const override;
    std::size_t contentLength() const override;
    std::string toText() const override;
    std::unique_ptr<Atom> clone() const override;
    int64_t value() const { return value_; }

private:
    int64_t value_;
};

class AtomString final : public Atom {
public:
    explicit AtomString(std::string value) : value_(std::move(value)) {}
    explicit AtomString(std::string_view value) : value_(value) {}
    explicit AtomString(const char* value) : value_(value) {}
    bool isString() const override { return true; }
    std::size_t encodedLength() const override;
    std::size_t contentLength() const override { return value_.size(); }
    std::string toText() const override { return value_; }
    std::unique_ptr<Atom> clone() const override;
    const std::string& value() const { return value_; }

private:
    std::string value_;
};

class AtomList final : public Atom {
public:
    AtomList() = default;
    AtomList(const AtomList& other);  // deep copy
    AtomList& operator=(const AtomList&) = delete;
    bool isList() const override { return true; }
    std::size_t encodedLength() const override;
    std::size_t contentLength() const override;
    std::string toText() const override;
    std::unique_ptr<Atom> clone() const override;
    bool isEmpty() const { return items_.empty(); }

    // Borrowed pointers to the items, in order.
    std::vector<Atom*> items() const;
    std::size_t size() const { return items_.size(); }
    Atom* itemAt(std::size_t index) const { return items_[index].get(); }

    void addItem(std::unique_ptr<Atom> item);
    // Inserts before the item at rand() % size(); appends only to an empty list.
    void addItemAtRandom(std::unique_ptr<Atom> item);
    // Destroys and removes the entry that is this very object; other objects leave the list as it is.
    void deleteItem(const Atom* item);
    // Removes the first item and hands it over (null for an empty list).
    std::unique_ptr<Atom> takeFront();

private:
    std::deque<std::unique_ptr<Atom>> items_;
};

class AtomDictionary final : public Atom {
public:
    struct Entry {
        std::unique_ptr<AtomString> key;
        mutable std::unique_ptr<Atom> value;
    };
    struct KeyOrder {
        using is_transparent = void;
        // Unsigned byte order, a prefix first (std::string_view compares as unsigned char).
        bool operator()(const Entry& a, const Entry& b) const { return a.key->value() < b.key->value(); }
        bool operator()(const Entry& a, std::string_view b) const { return std::string_view(a.key->value()) < b; }
        bool operator()(std::string_view a, const Entry& b) const { return a < std::string_view(b.key->value()); }
    };
    using Entries = std::set<Entry, KeyOrder>;

    AtomDictionary() = default;
    AtomDictionary(const AtomDictionary& other);  // deep copy
    AtomDictionary& operator=(const AtomDictionary&) = delete;
    bool isDictionary() const override { return true; }
    std::size_t encodedLength() const override;
    std::size_t contentLength() const override;
    std::string toText() const override;
    std::unique_ptr<Atom> clone() const override;
    bool isEmpty() const { return entries_.empty(); }
    std::size_t size() const { return entries_.size(); }

    // Borrowed pointers in ascending key order.
    std::vector<AtomString*> keys() const;
    std::vector<Atom*> values() const;

    // Inserts the pair, or replaces (and destroys) the pair with the same key.
    void setItem(std::unique_ptr<AtomString> key, std::unique_ptr<Atom> value);
    void setItem(std::string_view key, std::unique_ptr<Atom> value);
    // The value under the key, or null.
    Atom* getItem(std::string_view key) const;
    // Destroys and removes the pair with the key; no effect when there is none.
    void deleteItem(std::string_view key);

    // Ordered iteration without copying the pointer arrays: for (const auto& e : dict.entries()).
    const Entries& entries() const { return entries_; }
    // Removes the entry an iterator points at and returns the iterator after it.
    Entries::const_iterator erase(Entries::const_iterator position);

private:
    Entries entries_;
};

// The value as an integer of 64 bits or a string, or null when it is absent or of another kind.
inline const AtomLong* asLong(const Atom* atom) {
    return atom != nullptr && atom->isLong() ? static_cast<const AtomLong*>(atom) : nullptr;
}
inline const AtomString* asString(const Atom* atom) {
    return atom != nullptr && atom->isString() ? static_cast<const AtomString*>(atom) : nullptr;
}
