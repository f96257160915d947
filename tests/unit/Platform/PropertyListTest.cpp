/*
 * Exercises reading and writing of property lists, in memory and on disk, mostly by round trip: a
 * value tree is serialized, parsed again and compared with the original. The fixture gives the
 * file test a directory of its own, and everyKind() supplies one tree for the format and file
 * tests. The assembly tests take a second path, where dictionaries are encoded one by one and then
 * joined into a binary document, and hold its parsed result against that of the general writer.
 */
#include "Platform/AtomicFile.h"
#include "Platform/PlistAssembly.h"
#include "Platform/PropertyList.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

using namespace quorvia;

namespace {

class PropertyList : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A writable array, because mkdtemp() replaces the X's in place; folder then copies the
        // finished name.
        char pattern[] = "/tmp/quorvia-plist-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(folder); }

    std::string folder;
};

// One entry per kind, with values that break careless encoders: 1 << 40 does not fit 32 bits, the
// text needs XML escaping and non-ASCII characters, and the array nests empty and filled
// containers. The data passes its length of 10 explicitly, since it begins with a NUL byte and
// would otherwise be cut to nothing.
PlistDictionary everyKind()
{
    return PlistDictionary{
        {"bool", true},
        {"negative", std::int64_t{-42}},
        {"large", std::int64_t{1} << 40},
        {"real", 0.25},
        {"text", std::string("Grüße <&> \"quoted\"")},
        {"date", PlistDate{789000000.0}},
        {"data", PlistData{std::string("\0\x01\xff binary", 10)}},
        {"uid", PlistUID{7}},
        {"array", PlistArray{std::string("a"), std::int64_t{1}, PlistArray{}, PlistDictionary{{"deep", false}}}},
        {"empty", PlistDictionary{}},
    };
}

}  // namespace

TEST_F(PropertyList, EveryKindRoundTripsInBothFormats)
{
    for (auto format : {PlistFormat::XML, PlistFormat::Binary}) {
        const PlistValue original = everyKind();
        auto bytes = serializePropertyList(original, format);
        auto parsed = parsePropertyList(bytes);
        ASSERT_TRUE(parsed.has_value());
        const auto& expected = std::get<PlistDictionary>(original);
        const auto* actual = plistDictionary(*parsed);
        ASSERT_NE(actual, nullptr);
        // Equal sizes matter because the loop below only looks up expected keys; together they
        // also rule out extra ones.
        ASSERT_EQ(actual->size(), expected.size());
        for (const auto& [key, value] : expected)
            EXPECT_TRUE(actual->find(key) && *actual->find(key) == value) << key << (format == PlistFormat::XML ? " XML" : " binary");
    }
    auto xml = serializePropertyList(everyKind(), PlistFormat::XML);
    // rfind() with position 0 can match only at the very start, so a result of 0 means the bytes
    // begin with this prefix.
    EXPECT_EQ(xml.rfind("<?xml", 0), 0u);
    EXPECT_NE(xml.find("<key>negative</key>"), std::string::npos);
    EXPECT_EQ(serializePropertyList(everyKind(), PlistFormat::Binary).rfind("bplist00", 0), 0u);
}

TEST_F(PropertyList, BinaryKeepsFractionsOfSecondsInDates)
{
    // everyKind() holds a whole-second date, so a lost fraction would show only here. 1.5 is exact
    // in binary floating point, which allows the strict comparison after the detour through
    // timePoint().
    PlistValue date = PlistDate{1.5};
    auto parsed = parsePropertyList(serializePropertyList(date, PlistFormat::Binary));
    ASSERT_TRUE(parsed);
    EXPECT_DOUBLE_EQ(std::get<PlistDate>(*parsed).secondsSinceReferenceDate, 1.5);
    EXPECT_EQ(PlistDate::fromTimePoint(PlistDate{1.5}.timePoint()), PlistDate{1.5});
}

TEST_F(PropertyList, MalformedInputIsAnErrorNotAValue)
{
    // In turn: nothing at all, plain text, XML that stops after a key, and the binary signature
    // followed by just two bytes, 10 in total.
    for (std::string bytes : {std::string(), std::string("garbage"), std::string("<?xml version=\"1.0\"?><plist><dict><key>a</key>"),
                              std::string("bplist00\x01\x02", 10)}) {
        // Declared inside the loop, so a domain set for one input cannot pass for the next.
        Error error;
        EXPECT_FALSE(parsePropertyList(bytes, &error).has_value()) << bytes;
        EXPECT_EQ(error.domain, kPropertyListErrorDomain);
    }
}

TEST_F(PropertyList, FilesAreReplacedWholeAndMissingOnesReportENOENT)
{
    const std::string path = folder + "/exeCommands.plist";
    ASSERT_TRUE(writePropertyList(path, everyKind(), PlistFormat::XML));
    // Overwrites the XML file with another value in the other format. The read below is not told
    // which format to expect, so it has to recognise it from the content.
    ASSERT_TRUE(writePropertyList(path, PlistArray{std::int64_t{1}}, PlistFormat::Binary));
    EXPECT_EQ(readPropertyList(path), PlistValue(PlistArray{std::int64_t{1}}));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 1) << "no temporary file is left";
    // Masking with perms::all leaves the nine access bits, which must be exactly 0600: owner read
    // and write, nothing for group or others.
    EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    Error error;
    EXPECT_FALSE(readPropertyList(folder + "/missing.plist", &error));
    EXPECT_TRUE(error.is(kPOSIXErrorDomain, ENOENT));
    // The parent directory does not exist, and the writer is expected to report that instead of
    // creating it.
    EXPECT_FALSE(writePropertyList(folder + "/no/such/folder.plist", PlistArray{}, PlistFormat::XML, &error));
    EXPECT_TRUE(error.is(kPOSIXErrorDomain, ENOENT));
}

namespace quorvia_assembly_test {

using namespace quorvia;

// A dictionary encoded once and placed into a document reads back as the general writer's
// document of the same tree does: every plain kind, names past the short-count limit of 15,
// text outside ASCII (also outside the basic plane), and enough items that object numbers
// need two bytes.
TEST(PlistAssembly, AssembledDocumentReadsBackAsTheGeneralWritersDoes)
{
    const std::string longName(300, 'n');
    // The sets grow from no items, where "$commands" must still read back as an empty array, to
    // one, then one dictionary of 16 entries, itself past the short count, and finally 200 equal
    // items.
    const std::vector<PlistDictionary> itemSets[] = {
        {},
        {PlistDictionary{{"$class", std::string("VCFileUpload")}, {"entityID", std::string("abc")}, {"flag", true}}},
        {PlistDictionary{{"name", std::string("Grüße – 😀.txt")},
                         {"long", longName},
                         {"small", std::int64_t{7}},
                         {"wide", std::int64_t{70000}},
                         {"huge", std::int64_t{1} << 40},
                         {"negative", std::int64_t{-3}},
                         {"real", 2.5},
                         {"off", false},
                         {"data", PlistData{std::string("\0\x01\xff", 3)}},
                         {"empty", std::string()},
                         {"k1", std::string("1")}, {"k2", std::string("2")}, {"k3", std::string("3")},
                         {"k4", std::string("4")}, {"k5", std::string("5")}, {"k6", std::string("6")}}},
        std::vector<PlistDictionary>(200, PlistDictionary{{"$class", std::string("VCFileRename")},
                                                          {"_source", std::string("/Acme/Work/a.txt")},
                                                          {"_neuName", std::string("b.txt")}}),
    };
    for (const auto& items : itemSets) {
        std::vector<std::shared_ptr<const EncodedPlistDictionary>> encoded;
        // Filled in step with encoded, so both documents hold the same items in the same order.
        PlistArray array;
        for (const auto& item : items) {
            auto bytes = EncodedPlistDictionary::encode(item);
            ASSERT_TRUE(bytes);
            encoded.push_back(std::make_shared<const EncodedPlistDictionary>(*bytes));
            array.push_back(item);
        }
        const PlistDictionary root{{"$version", std::int64_t{1}}};
        auto assembled = serializeBinaryPlistWithItems(root, "$commands", encoded);
        ASSERT_TRUE(assembled);
        PlistDictionary whole = root;
        whole["$commands"] = array;
        // Compares parsed trees, not bytes: the two writers may number and lay out their objects
        // differently and still agree.
        auto expected = parsePropertyList(serializePropertyList(whole, PlistFormat::Binary));
        auto read = parsePropertyList(*assembled);
        ASSERT_TRUE(read) << items.size() << " items";
        EXPECT_EQ(*read, *expected) << items.size() << " items";
    }
}

TEST(PlistAssembly, WhatOnlyTheGeneralWriterCanEncodeIsRefused)
{
    // \xe9 opens a three-byte UTF-8 sequence that never continues, so the text is invalid. Each
    // dictionary here has a single entry, which ties the refusal to that value.
    EXPECT_FALSE(EncodedPlistDictionary::encode(PlistDictionary{{"bad", std::string("caf\xe9")}}));
    EXPECT_FALSE(EncodedPlistDictionary::encode(PlistDictionary{{"nested", PlistArray{}}}));
    EXPECT_FALSE(EncodedPlistDictionary::encode(PlistDictionary{{"uid", PlistUID{1}}}));
}

}  // namespace quorvia_assembly_test
