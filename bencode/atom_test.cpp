/*
 * Exercises the value tree through its public interface, building small trees and comparing their
 * text, lengths, key order and pointer identity with hand-worked results. Scalar and container
 * lengths are also checked against what encode() really writes, so the two computations are held
 * together. Ownership is observed through a stub value that sets a flag when it is destroyed,
 * which shows when a container drops what it holds. The copy tests capture standard output around
 * the copy constructor, because a skipped value is reported there and not to the caller.
 */
#include "bencode/atom.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "bencode/codec.h"

namespace {

// A value of no known kind that reports its own destruction.
class Probe final : public Atom {
public:
    // None of the type tests are overridden, so they all stay false, and clone() gives null: a
    // container being copied finds nothing here that it could copy. The flag belongs to the test
    // and is written through the pointer on destruction.
    explicit Probe(bool* destroyed) : destroyed_(destroyed) {}
    ~Probe() override { *destroyed_ = true; }
    std::size_t encodedLength() const override { return 0; }
    std::size_t contentLength() const override { return 0; }
    std::string toText() const override { return "probe"; }
    std::unique_ptr<Atom> clone() const override { return nullptr; }

private:
    bool* destroyed_;
};

// Copies the key bytes in the order keys() gives them, so an expected vector checks order and
// content at once.
std::vector<std::string> keyTexts(const AtomDictionary& dictionary) {
    std::vector<std::string> texts;
    for (AtomString* key : dictionary.keys()) {
        texts.push_back(key->value());
    }
    return texts;
}

// The numbers become 32-bit atoms, not 64-bit ones, and keep the order of the braces.
std::unique_ptr<AtomList> listOf(std::initializer_list<int> values) {
    auto list = std::make_unique<AtomList>();
    for (int v : values) {
        list->addItem(std::make_unique<AtomInt>(v));
    }
    return list;
}

TEST(Atom, EachKindAnswersOnlyItsOwnTypeTest) {
    AtomInt i(1);
    AtomLong l(1);
    AtomString s("x");
    AtomList list;
    AtomDictionary dictionary;
    const Atom* atoms[] = {&i, &l, &s, &list, &dictionary};
    // The index k ties each atom to its own type test, so the order of the array matters; a
    // further kind needs an entry in the array, a line here and a higher bound.
    for (int k = 0; k < 5; ++k) {
        const Atom* a = atoms[k];
        EXPECT_EQ(a->isInt(), k == 0);
        EXPECT_EQ(a->isLong(), k == 1);
        EXPECT_EQ(a->isString(), k == 2);
        EXPECT_EQ(a->isList(), k == 3);
        EXPECT_EQ(a->isDictionary(), k == 4);
    }
}

TEST(Atom, LengthsAndTextOfScalars) {
    struct Case {
        std::unique_ptr<Atom> atom;
        std::size_t encoded;
        std::size_t content;
        std::string text;
    };
    // Integers add "i" and "e" to their text: -2147483648 has 11 characters and encodes to 13.
    // Strings add the length digits and a colon: 10 bytes need "10:" and so 13 in all. The value
    // with a zero byte is built with an explicit length, since a plain C string would end at that
    // byte.
    Case cases[] = {
        {std::make_unique<AtomInt>(0), 3, 1, "0"},
        {std::make_unique<AtomInt>(-2147483647 - 1), 13, 11, "-2147483648"},
        {std::make_unique<AtomLong>(-5), 4, 2, "-5"},
        {std::make_unique<AtomLong>(4294967296LL), 12, 10, "4294967296"},
        {std::make_unique<AtomLong>(INT64_MIN), 22, 20, "-9223372036854775808"},
        {std::make_unique<AtomString>(""), 2, 0, ""},
        {std::make_unique<AtomString>("spam"), 6, 4, "spam"},
        {std::make_unique<AtomString>(std::string(10, 'x')), 13, 10, std::string(10, 'x')},
        {std::make_unique<AtomString>(std::string("a\0b", 3)), 5, 3, std::string("a\0b", 3)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.atom->encodedLength(), c.encoded) << c.text;
        EXPECT_EQ(c.atom->contentLength(), c.content) << c.text;
        EXPECT_EQ(c.atom->toText(), c.text);
        EXPECT_EQ(encode(*c.atom).size(), c.encoded) << c.text;
    }
}

TEST(Atom, LengthsAndTextOfContainers) {
    AtomList empty;
    EXPECT_EQ(empty.encodedLength(), 2u);
    EXPECT_EQ(empty.contentLength(), 0u);
    EXPECT_EQ(empty.toText(), "[]");
    EXPECT_TRUE(empty.isEmpty());

    AtomList list;
    list.addItem(std::make_unique<AtomInt>(1));
    list.addItem(std::make_unique<AtomString>("x"));
    EXPECT_EQ(list.toText(), "[1, x]");
    // Two bytes of framing, three for "i1e" and three for "1:x".
    EXPECT_EQ(list.encodedLength(), 2u + 3u + 3u);
    // One digit and one string byte; the items' own framing is left out as well.
    EXPECT_EQ(list.contentLength(), 2u);

    AtomDictionary dictionary;
    EXPECT_EQ(dictionary.encodedLength(), 2u);
    EXPECT_EQ(dictionary.toText(), "{}");
    dictionary.setItem("a", std::make_unique<AtomInt>(2));
    EXPECT_EQ(dictionary.toText(), "{a: 2}");
    // The dictionary takes ownership of its values, so it gets a clone and the list on the stack
    // stays independent.
    dictionary.setItem("list", list.clone());
    EXPECT_EQ(dictionary.toText(), "{a: 2, list: [1, x]}");
    EXPECT_EQ(dictionary.encodedLength(), encode(dictionary).size());
    // Key "a", value 2, the four bytes of "list", then the nested list's content length of 2.
    EXPECT_EQ(dictionary.contentLength(), 1u + 1u + 4u + 2u);
}

TEST(AtomDictionary, KeepsKeysInUnsignedByteOrder) {
    // The byte 0x80 must come after "z" (0x7A); compared as signed char it would be negative and
    // come first. The cases with zero bytes show that keys are compared over their full length,
    // and the last one that five insertions with repeats leave three keys.
    struct Case {
        std::vector<std::string> inserted;
        std::vector<std::string> expected;
    } cases[] = {
        {{"b", "a", "ab"}, {"a", "ab", "b"}},
        {{"\x80", "z", "A"}, {"A", "z", "\x80"}},
        {{"abc", "ab", "", "a"}, {"", "a", "ab", "abc"}},
        {{std::string("a\0", 2), "a", std::string("a\0b", 3)}, {"a", std::string("a\0", 2), std::string("a\0b", 3)}},
        {{"c", "b", "a", "b", "c"}, {"a", "b", "c"}},
    };
    for (const auto& c : cases) {
        AtomDictionary dictionary;
        for (const auto& key : c.inserted) {
            dictionary.setItem(key, std::make_unique<AtomInt>(1));
        }
        EXPECT_EQ(keyTexts(dictionary), c.expected);
        EXPECT_EQ(dictionary.keys().size(), dictionary.values().size());
    }
}

TEST(AtomDictionary, ReplacingAKeyDestroysTheOldPair) {
    AtomDictionary dictionary;
    bool oldDestroyed = false;
    dictionary.setItem("a", std::make_unique<Probe>(&oldDestroyed));
    dictionary.setItem("b", std::make_unique<AtomInt>(5));
    auto newKey = std::make_unique<AtomString>("a");
    // Taken before the move, to prove below that the key object is replaced too, not just the
    // value under the old key.
    AtomString* newKeyObject = newKey.get();
    dictionary.setItem(std::move(newKey), std::make_unique<AtomInt>(7));
    EXPECT_TRUE(oldDestroyed);
    EXPECT_EQ(dictionary.size(), 2u);
    EXPECT_EQ(dictionary.keys()[0], newKeyObject);
    ASSERT_TRUE(dictionary.getItem("a")->isInt());
    EXPECT_EQ(static_cast<AtomInt*>(dictionary.getItem("a"))->value(), 7);
}

TEST(AtomDictionary, SettingTheValueItAlreadyHoldsKeepsIt) {
    // Guards against a double destruction when a caller hands back what getItem returned.
    AtomDictionary dictionary;
    dictionary.setItem("a", std::make_unique<AtomString>("kept"));
    Atom* stored = dictionary.getItem("a");
    dictionary.setItem("a", std::unique_ptr<Atom>(stored));
    ASSERT_EQ(dictionary.getItem("a"), stored);
    EXPECT_EQ(dictionary.getItem("a")->toText(), "kept");
}

TEST(AtomDictionary, GetAndDelete) {
    AtomDictionary dictionary;
    EXPECT_EQ(dictionary.getItem("a"), nullptr);
    dictionary.deleteItem("a");
    EXPECT_TRUE(dictionary.isEmpty());

    bool destroyed = false;
    dictionary.setItem("a", std::make_unique<Probe>(&destroyed));
    dictionary.setItem("b", std::make_unique<AtomInt>(2));
    // A missing key must leave a filled dictionary alone, just as it did the empty one above.
    dictionary.deleteItem("x");
    EXPECT_EQ(dictionary.size(), 2u);
    EXPECT_FALSE(destroyed);
    dictionary.deleteItem("a");
    EXPECT_TRUE(destroyed);
    EXPECT_EQ(keyTexts(dictionary), std::vector<std::string>{"b"});
    EXPECT_EQ(dictionary.getItem("a"), nullptr);
    EXPECT_NE(dictionary.getItem("b"), nullptr);
}

TEST(AtomDictionary, EraseByIteratorWhileWalking) {
    AtomDictionary dictionary;
    for (const char* key : {"a", "b", "c", "d"}) {
        // The character codes of "a" and "c" are odd and those of "b" and "d" even, so the values
        // run 1, 0, 1, 0.
        dictionary.setItem(key, std::make_unique<AtomInt>(key[0] % 2));
    }
    for (auto it = dictionary.entries().begin(); it != dictionary.entries().end();) {
        // Erasing invalidates the iterator, so the walk goes on from the one erase() returns; the
        // loop header has no step of its own for this reason.
        it = static_cast<const AtomInt&>(*it->value).value() == 1 ? dictionary.erase(it) : std::next(it);
    }
    EXPECT_EQ(keyTexts(dictionary), (std::vector<std::string>{"b", "d"}));
}

TEST(AtomDictionary, CopyIsDeepAndSkipsValuesOfNoKnownKind) {
    AtomDictionary source;
    source.setItem("a", listOf({1, 2}));
    bool destroyed = false;
    source.setItem("p", std::make_unique<Probe>(&destroyed));
    source.setItem("s", std::make_unique<AtomString>("x"));

    testing::internal::CaptureStdout();
    AtomDictionary copy(source);
    std::string output = testing::internal::GetCapturedStdout();
    EXPECT_NE(output.find("error copying dictionary - found invalid atom, ignoring"), std::string::npos);
    // The whole pair goes, key "p" included, not just its value.
    EXPECT_EQ(keyTexts(copy), (std::vector<std::string>{"a", "s"}));
    EXPECT_NE(copy.getItem("a"), source.getItem("a"));
    // Growing the source's list after the copy would show up in the copy if the two shared it.
    static_cast<AtomList*>(source.getItem("a"))->addItem(std::make_unique<AtomInt>(3));
    EXPECT_EQ(copy.toText(), "{a: [1, 2], s: x}");
}

TEST(AtomList, CopyIsDeepAndSkipsItemsOfNoKnownKind) {
    AtomList source;
    source.addItem(std::make_unique<AtomInt>(1));
    bool destroyed = false;
    source.addItem(std::make_unique<Probe>(&destroyed));
    auto inner = std::make_unique<AtomDictionary>();
    inner->setItem("k", std::make_unique<AtomLong>(9));
    source.addItem(std::move(inner));

    testing::internal::CaptureStdout();
    AtomList copy(source);
    std::string output = testing::internal::GetCapturedStdout();
    EXPECT_NE(output.find("error copying list - found invalid atom, ignoring"), std::string::npos);
    EXPECT_EQ(copy.toText(), "[1, {k: 9}]");
    // The text "1" would look the same for a 64-bit atom, so the kind is checked separately.
    EXPECT_TRUE(copy.itemAt(0)->isInt());
    // The skipped item moves later ones forward: the dictionary is item 2 in the source and item 1
    // in the copy.
    EXPECT_NE(copy.itemAt(1), source.itemAt(2));
}

TEST(AtomList, DeleteItemGoesByIdentity) {
    AtomList list;
    bool destroyed = false;
    list.addItem(std::make_unique<AtomString>("x"));
    auto probe = std::make_unique<Probe>(&destroyed);
    Probe* probeObject = probe.get();
    list.addItem(std::move(probe));

    // Equal in content to the first item but a different object, so a comparison by value would
    // wrongly shrink the list.
    AtomString lookalike("x");
    list.deleteItem(&lookalike);
    EXPECT_EQ(list.size(), 2u);

    list.deleteItem(probeObject);
    EXPECT_TRUE(destroyed);
    EXPECT_EQ(list.toText(), "[x]");
}

TEST(AtomList, AddItemAtRandomNeverAppendsToANonEmptyList) {
    AtomList single;
    single.addItemAtRandom(std::make_unique<AtomInt>(1));
    EXPECT_EQ(single.toText(), "[1]");
    // With one item the remainder of rand() is always 0, so the new item has to land in front.
    single.addItemAtRandom(std::make_unique<AtomInt>(2));
    EXPECT_EQ(single.toText(), "[2, 1]");

    int seenAt[3] = {0, 0, 0};
    // Three items allow positions 0 to 2. Many fixed seeds let each position turn up while the old
    // last item must stay last every time.
    for (unsigned seed = 0; seed < 200; ++seed) {
        std::srand(seed);
        auto list = listOf({1, 2, 3});
        auto item = std::make_unique<AtomInt>(9);
        Atom* placed = item.get();
        list->addItemAtRandom(std::move(item));
        ASSERT_EQ(list->size(), 4u);
        EXPECT_NE(list->itemAt(3), placed);
        for (int i = 0; i < 3; ++i) {
            seenAt[i] += list->itemAt(static_cast<std::size_t>(i)) == placed;
        }
    }
    for (int count : seenAt) {
        EXPECT_GT(count, 0);
    }
}

TEST(AtomList, TakeFrontHandsOverTheFirstItem) {
    auto list = listOf({1, 2});
    auto front = list->takeFront();
    ASSERT_TRUE(front);
    EXPECT_EQ(front->toText(), "1");
    EXPECT_EQ(list->toText(), "[2]");
    // The returned item is dropped at once, which empties the list for the null check that
    // follows.
    list->takeFront();
    EXPECT_EQ(list->takeFront(), nullptr);
}

}  // namespace
