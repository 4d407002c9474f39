#include <gtest/gtest.h>

#include <string>

#include "platform/name_fold.h"

namespace {

using qvr::nameFold::fold;

// Pairs of names that a case-blind file system takes for one, and pairs it keeps apart.
TEST(NameFold, NamesThatMeetAndNamesThatStayApart) {
    struct Row {
        std::string a, b;
        bool meet;
    };
    const Row rows[] = {
        {"Clip.mp4", "clip.mp4", true},
        {"\xC3\x89.mp4", "\xC3\xA9.mp4", true},                          // É / é
        {"stra\xC3\x9F" "e.mp4", "STRASSE.mp4", true},                   // straße / STRASSE
        {"\xC3\xA9", "e\xCC\x81", true},                                 // é precomposed / e + combining acute
        {"\xC3\x89", "e\xCC\x81", true},                                 // É / e + combining acute
        {"\xD0\x96\xD0\xA3\xD0\x9A", "\xD0\xB6\xD1\x83\xD0\xBA", true},  // ЖУК / жук
        {"\xCE\xA3\xCE\x86\xCE\xA3", "\xCF\x83\xCE\xAC\xCF\x82", true},  // ΣΆΣ / σάς
        {"\xC7\x85", "\xC7\x86", true},                                     // ǅ / ǆ
        {"\xC5\x81\xC3\x93" "D\xC5\xB9", "\xC5\x82\xC3\xB3" "d\xC5\xBA", true},  // ŁÓDŹ / łódź
        {"\xEF\xAC\x81le", "FILE", true},                                // ﬁle / FILE
        {"\xED\x95\x9C", "\xE1\x84\x92\xE1\x85\xA1\xE1\x86\xAB", true},  // 한 / its jamo
        {"e\xCC\x81\xCC\xA3", "e\xCC\xA3\xCC\x81", true},                // accent and dot below, either order
        {"\xC3\xA9", "e", false},
        {"a.mp4", "b.mp4", false},
        {"\xC3\xA5", "\xC3\xA6", false},                                 // å / æ
        {"\xFF.mp4", "\xFE.mp4", false},                                 // bytes that are not UTF-8
    };
    for (const Row& r : rows) EXPECT_EQ(fold(r.a) == fold(r.b), r.meet) << r.a << " / " << r.b;
}

// Combining marks meet in either order whatever their classes, also the last mark of a
// class (ogonek 202, ypogegrammeni 240, comma above right 232) against an acute (230),
// and a letter outside the first plane folds as well.
TEST(NameFold, MarksInEitherOrderAndLettersBeyondTheFirstPlaneMeet) {
    struct Row {
        std::string a, b;
    };
    const Row rows[] = {
        {"a\xCC\xA8\xCC\x81", "a\xCC\x81\xCC\xA8"},          // U+0328 U+0301 / U+0301 U+0328
        {"\xC4\x85\xCC\x81", "a\xCC\x81\xCC\xA8"},            // ą precomposed, then the acute
        {"a\xCD\x85\xCC\x81", "a\xCC\x81\xCD\x85"},          // U+0345 U+0301 / U+0301 U+0345
        {"A\xCD\x85\xCC\x81", "a\xCC\x81\xCE\xB9"},          // U+0345 folds to iota after the acute
        {"a\xCC\x95\xCC\x81", "a\xCC\x81\xCC\x95"},          // U+0315 U+0301 / U+0301 U+0315
        {"\xF0\x90\x90\x80.mp4", "\xF0\x90\x90\xA8.MP4"},      // Deseret capital / small long i
    };
    for (const Row& r : rows) EXPECT_EQ(fold(r.a), fold(r.b)) << r.a << " / " << r.b;
}

// A byte sequence that is not UTF-8 is no letter: an overlong "A" or "a" in two, three
// or four bytes, a surrogate, or a cut sequence never meets the real letter.
TEST(NameFold, OverlongAndBrokenSequencesNeverMeetALetter) {
    const std::string broken[] = {
        "\xC1\x81",          // "A" in two bytes
        "\xE0\x81\x81",      // "A" in three bytes
        "\xF0\x80\x81\x81",  // "A" in four bytes
        "\xE0\x81\xA1",      // "a" in three bytes
        "\xF0\x80\x81\xA1",  // "a" in four bytes
        "\xF8\x80\x80\x81\x81",
        "\xED\xA0\x81",
    };
    for (const std::string& name : broken) {
        EXPECT_EQ(fold(name), name) << "kept as bytes";
        for (const char* letter : {"a", "A"}) {
            EXPECT_NE(fold(name), fold(letter)) << letter;
            EXPECT_NE(fold(name + ".mp4"), fold(std::string(letter) + ".mp4")) << letter;
        }
    }
}

// The key itself: lower case, decomposed; bytes that are not valid UTF-8 kept as bytes.
TEST(NameFold, TheKeyIsLowerCaseDecomposedAndKeepsStrayBytes) {
    struct Row {
        std::string name, key;
    };
    const Row rows[] = {
        {"", ""},
        {"ABC_xyz-09.MP4", "abc_xyz-09.mp4"},
        {"\xC3\x89t\xC3\xA9", "e\xCC\x81te\xCC\x81"},
        {"STRA\xE1\xBA\x9E" "E", "strasse"},     // capital sharp s
        {"\xFF\xC3", "\xFF\xC3"},                // a stray byte and a cut sequence
        {"\xC0\xAF", "\xC0\xAF"},                // an overlong form is no letter
        {"\xED\xA0\x80", "\xED\xA0\x80"},        // nor is a surrogate
        {"A\xC3(B", "a\xC3(b"},
    };
    for (const Row& r : rows) EXPECT_EQ(fold(r.name), r.key) << r.name;
}

}  // namespace
