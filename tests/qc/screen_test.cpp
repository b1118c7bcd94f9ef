/*
 * Tests upload screening. check_upload_path judges an object key by path rules applied in order,
 * with components checked left to right. check_file_content applies those path rules first and
 * then judges a file's leading bytes by its extension, known signatures and text rules.
 * screen_file reads at most 8192 bytes from disk, follows links and refuses files that are not
 * regular without blocking. screen_upload_files gathers the failures in input order and refuses
 * links, format_screen_failures joins them into one message, and the last tests fix which names
 * count as junk. The case tables feed parameterised suites, and each disk test makes its own
 * TempFolder.
 */
#include "guard/screen.hpp"

#include <string>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "qc/temp_folder.hpp"

namespace tavik::guard {
namespace {

using namespace std::string_literals;
using tavik::testing::TempFolder;

struct Case {
    std::string key;
    std::string reason;  // empty: passes
};

// Makes gtest name a case by its key instead of dumping the struct's bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << '"' << c.key << '"'; }

// A passing verdict has no value, so it maps to "" to match the tables' empty reason.
std::string verdict_text(const Verdict& v) { return v.value_or(""); }

// A key of `n` bytes made of 99-byte folders and a .csv file name.
std::string key_of_length(std::size_t n) {
    // Adds 99-byte folders while at least 105 bytes would remain, then fills the rest with x's
    // plus ".csv", so every component stays within 255 bytes and only the total length rule can
    // fire. For n = 1024 this gives 10 folders of 100 bytes and a 24-byte name; n must be at least
    // 5.
    std::string key;
    while (key.size() + 100 + 5 <= n) key += std::string(99, 'd') + "/";
    key += std::string(n - key.size() - 4, 'x') + ".csv";
    return key;
}

// ---- path rules --------------------------------------------------------------------------------

class PathRules : public ::testing::TestWithParam<Case> {};

TEST_P(PathRules, Verdict) { EXPECT_EQ(verdict_text(check_upload_path(GetParam().key)), GetParam().reason); }

// A leading slash passes, but any empty middle or trailing component fails. Names of 255 bytes
// pass and 256 fail. Reserved device names are matched on the text before the first dot and ignore
// case, so COM and COM10 pass. ".mp4" has no extension but "..mp4" does. Extensions are reported
// in lower case. An executable extension hidden between the first and last dot fails, while one in
// the first segment or in a folder name passes.
INSTANTIATE_TEST_SUITE_P(
    Keys, PathRules,
    ::testing::Values(
        Case{"", "路径为空"},
        Case{key_of_length(1024), ""},
        Case{key_of_length(1025), "路径长度 1025 字节，超过 1024"},
        Case{"part1\\imu.csv", "路径中含有反斜杠"},
        Case{"/part1/imu.csv", ""},
        Case{"part1//imu.csv", "路径中有空的目录层级"},
        Case{"part1/", "路径中有空的目录层级"},
        Case{"//imu.csv", "路径中有空的目录层级"},
        Case{"/", "路径中有空的目录层级"},
        Case{"../x.json", "路径中含有相对目录 .."},
        Case{"a/./x.json", "路径中含有相对目录 ."},
        Case{std::string(255, 'n') + "/x.json", ""},
        Case{std::string(256, 'n') + "/x.json", "名称超过 255 字节"},
        Case{std::string(251, 'n') + ".csv", ""},
        Case{"a:b/x.json", "名称 a:b 含有不允许的字符 U+003A"},
        Case{"x\x7f.json", "名称 x\x7f.json 含有不允许的字符 U+007F"},
        Case{"tab\t.csv", "名称 tab\t.csv 含有不允许的字符 U+0009"},
        Case{"x\u0085y.csv", "名称 x\u0085y.csv 含有不允许的字符 U+0085"},
        Case{"a\u200Bb.json", "名称 a\u200Bb.json 含有不允许的字符 U+200B"},
        Case{"\u202Ex.csv", "名称 \u202Ex.csv 含有不允许的字符 U+202E"},
        Case{"\u2069x.csv", "名称 \u2069x.csv 含有不允许的字符 U+2069"},
        Case{"\uFEFFx.csv", "名称 \uFEFFx.csv 含有不允许的字符 U+FEFF"},
        Case{"a|b?.csv", "名称 a|b?.csv 含有不允许的字符 U+007C"},
        Case{"数据/视频.mp4", ""},
        Case{"data./x.json", "名称 data. 以点或空格结尾"},
        Case{"data /x.json", "名称 data  以点或空格结尾"},
        Case{"nul.json", "名称 nul.json 是 Windows 保留设备名"},
        Case{"con.json", "名称 con.json 是 Windows 保留设备名"},
        Case{"LPT0.csv", "名称 LPT0.csv 是 Windows 保留设备名"},
        Case{"aux/x.csv", "名称 aux 是 Windows 保留设备名"},
        Case{"com1.tar.csv", "名称 com1.tar.csv 是 Windows 保留设备名"},
        Case{"COM.csv", ""},
        Case{"COM10.csv", ""},
        Case{"CONX.csv", ""},
        Case{"README", "README 没有扩展名"},
        Case{".mp4", ".mp4 没有扩展名"},
        Case{"..mp4", ""},
        Case{"CLIP.MP4", ""},
        Case{"a.txt", "扩展名 .txt 不在允许范围内（仅允许 mp4/wav/csv/json/yaml/yml）"},
        Case{"A.TXT", "扩展名 .txt 不在允许范围内（仅允许 mp4/wav/csv/json/yaml/yml）"},
        Case{"a.b.JS.json", "文件名中夹带可执行扩展名 .js"},
        Case{"a.js.exe.json", "文件名中夹带可执行扩展名 .js"},
        Case{"exe.mp4", ""},
        Case{".exe.mp4", ""},
        Case{"clip.exe.mp4", "文件名中夹带可执行扩展名 .exe"},
        Case{"a..csv", ""},
        Case{"tool.exe/x.csv", ""},
        // Rules run in order and components left to right: the first failure is reported.
        Case{"a:b/../x.json", "名称 a:b 含有不允许的字符 U+003A"},
        Case{"x/../README", "路径中含有相对目录 .."},
        Case{"con./x.csv", "名称 con. 以点或空格结尾"}));

// ---- content rules -----------------------------------------------------------------------------

struct ContentCase {
    std::string key;
    std::string header;
    std::string reason;
};

// Headers are binary, so only their size is printed beside the key.
void PrintTo(const ContentCase& c, std::ostream* os) { *os << '"' << c.key << "\" + " << c.header.size() << " bytes"; }

class ContentRules : public ::testing::TestWithParam<ContentCase> {};

TEST_P(ContentRules, Verdict) {
    EXPECT_EQ(verdict_text(check_file_content(GetParam().key, GetParam().header)), GetParam().reason);
}

// "MZ", padding, the PE offset at 60, and "PE\0\0" there.
std::string windows_exe(std::uint32_t pe_offset, std::size_t size) {
    // Writes pe_offset as four little-endian bytes at offsets 60 to 63, and writes "PE\0\0" only
    // if it fits inside size; the s suffix keeps the embedded NULs. windows_exe(124, 128) puts the
    // signature in the last four bytes, and (125, 128) leaves it out. size must be at least 64.
    std::string h = "MZ" + std::string(size - 2, 'A');
    for (int i = 0; i < 4; ++i) h[60 + i] = static_cast<char>((pe_offset >> (8 * i)) & 0xFF);
    if (pe_offset + 4 <= size) h.replace(pe_offset, 4, "PE\0\0"s);
    return h;
}

// Valid text whose 8192-byte cut falls inside a three-byte character.
std::string text_cut_in_character() { return std::string(8190, 'a') + "\xE4\xB8"; }

// An empty header passes even for mp4. Signatures must be complete, so "%PDF" and a lone 0x1F
// pass. Markup is found regardless of case and reported in lower case. For windows_exe(125, 128),
// the offset bytes 7D 00 00 00 hold NULs, which is why the text rule catches it. A character cut
// only at the very end is excused, but the bytes kept must still be a valid start of a character.
INSTANTIATE_TEST_SUITE_P(
    Headers, ContentRules,
    ::testing::Values(
        ContentCase{"part1/left.mp4", "\x00\x00\x00\x20" "ftypisom"s, ""},
        ContentCase{"part1/left.mp4", "\x00\x00\x00\x20" "fty"s, "不是有效的 MP4 文件（缺少 ftyp 头）"},
        ContentCase{"CLIP.MP4", "\x00\x00\x00\x20" "free"s, "不是有效的 MP4 文件（缺少 ftyp 头）"},
        ContentCase{"a.wav", "RIFF\x10\x00\x00\x00WAVEfmt "s, ""},
        ContentCase{"a.wav", "RIFF\x10\x00\x00\x00WAV"s, "不是有效的 WAV 文件（缺少 RIFF/WAVE 头）"},
        ContentCase{"a.wav", "RIFF\x10\x00\x00\x00" "AVI "s, "不是有效的 WAV 文件（缺少 RIFF/WAVE 头）"},
        ContentCase{"a.wav", "PK\x03\x04rest"s, "文件内容是ZIP/JAR/APK/Office 压缩包"},
        ContentCase{"a.json", "", ""},
        ContentCase{"a.mp4", "", ""},
        ContentCase{"a.csv", "\x7F" "ELF\x02"s, "文件内容是ELF 可执行文件"},
        ContentCase{"a.csv", "\xCA\xFE\xBA\xBE"s, "文件内容是Mach-O 通用二进制或 Java class"},
        ContentCase{"a.csv", "\x00" "asm"s, "文件内容是WebAssembly"},
        ContentCase{"a.csv", "\x1F\x8B"s, "文件内容是gzip 压缩包"},
        ContentCase{"a.csv", "\x1F"s, ""},
        ContentCase{"a.csv", "%PDF-1.7"s, "文件内容是PDF 文档"},
        ContentCase{"a.csv", "%PDF"s, ""},
        ContentCase{"a.csv", "\x4C\x00\x00\x00\x01\x14\x02\x00"s, "文件内容是Windows 快捷方式"},
        ContentCase{"a.yaml", "#!/bin/sh\n", "文件内容是脚本（shebang）"},
        ContentCase{"a.csv", windows_exe(64, 128), "文件内容是Windows 可执行文件"},
        ContentCase{"a.csv", windows_exe(124, 128), "文件内容是Windows 可执行文件"},
        // "MZ" without a PE header inside the bytes read decides nothing: the next rules judge it.
        ContentCase{"a.csv", windows_exe(125, 128), "文本文件中含有 NUL 字节，实际是二进制文件"},
        ContentCase{"a.csv", "MZ" + std::string(62, 'A'), ""},
        ContentCase{"a.mp4", windows_exe(200, 128), "不是有效的 MP4 文件（缺少 ftyp 头）"},
        ContentCase{"a.csv", "ts,x\n1,<SCRIPT>", "文本中含有 <script，疑似网页或脚本"},
        ContentCase{"a.csv", "a<svg b<html", "文本中含有 <html，疑似网页或脚本"},
        ContentCase{"a.json", "<!DOCTYPE html>", "文本中含有 <!doctype，疑似网页或脚本"},
        ContentCase{"a.csv", "1,2\n3,\0"s, "文本文件中含有 NUL 字节，实际是二进制文件"},
        ContentCase{"a.json", "{\"a\": \"\xFF\"}", "不是 UTF-8 文本"},
        ContentCase{"a.yaml", "k: \xE4\xB8 v", "不是 UTF-8 文本"},
        ContentCase{"a.yaml", text_cut_in_character(), ""},
        ContentCase{"a.yaml", "\xE4\xB8", ""},
        ContentCase{"a.yaml", "ok \xF0\x9F\x98", ""},
        // A cut surrogate or an overlong start is no valid beginning of a character.
        ContentCase{"a.yaml", "ok \xED\xA0", "不是 UTF-8 文本"},
        ContentCase{"a.yaml", "ok \xE0\x80", "不是 UTF-8 文本"},
        ContentCase{"a.yaml", "名称: 左目", ""},
        // The path rules come first and their reason is returned unchanged.
        ContentCase{"a.txt", "PK\x03\x04"s, "扩展名 .txt 不在允许范围内（仅允许 mp4/wav/csv/json/yaml/yml）"}));

TEST(TextRules, CutCharacterOnlyExcusedAtTheEnd) {
    // The cut is excused only when nothing follows it; one more byte makes it invalid UTF-8.
    EXPECT_EQ(check_text_content("abc\xE4\xB8"), std::nullopt);
    EXPECT_EQ(check_text_content("abc\xE4\xB8" "d"), "不是 UTF-8 文本");
    // Markup before the cut character is still found.
    EXPECT_EQ(check_text_content("<html>\xE4\xB8"), "文本中含有 <html，疑似网页或脚本");
}

// ---- screen_file -------------------------------------------------------------------------------

TEST(ScreenFile, ReadsAndJudgesTheFile) {
    TempFolder dir;
    // The file is read from disk, while the key alone chooses the rules (mp4 here) whatever the
    // file on disk is named.
    EXPECT_EQ(screen_file(dir.write("left.mp4", "\x00\x00\x00\x20" "ftypisom"s), "part1/left.mp4"), std::nullopt);
    EXPECT_EQ(screen_file(dir.write("short.mp4", "\x00\x00\x00\x20" "fty"s), "part1/left.mp4"),
              "不是有效的 MP4 文件（缺少 ftyp 头）");
    EXPECT_EQ(screen_file(dir.write("empty.json", ""), "x/empty.json"), std::nullopt);
}

TEST(ScreenFile, SeesOnlyTheFirst8192Bytes) {
    TempFolder dir;
    // Exactly 8192 bytes, so anything appended lies past the part screen_file reads.
    const std::string body(8192, 'a');
    EXPECT_EQ(screen_file(dir.write("late.csv", body + "<script>"), "late.csv"), std::nullopt);
    EXPECT_EQ(screen_file(dir.write("late-nul.csv", body + "\0"s), "late-nul.csv"), std::nullopt);
    // The full file completes the cut character with 0xAD, but the read stops before it, so the
    // end-of-text excuse applies.
    EXPECT_EQ(screen_file(dir.write("cut.yaml", text_cut_in_character() + "\xAD tail"), "cut.yaml"), std::nullopt);
    EXPECT_EQ(screen_file(dir.write("early.csv", "<script>" + body), "early.csv"),
              "文本中含有 <script，疑似网页或脚本");
}

TEST(ScreenFile, PathFailureLeavesTheFileAlone) {
    TempFolder dir;
    // The path rule fails first, so the missing file is never opened and no read error appears.
    EXPECT_EQ(screen_file(dir.path() / "absent.txt", "absent.txt"),
              "扩展名 .txt 不在允许范围内（仅允许 mp4/wav/csv/json/yaml/yml）");
}

TEST(ScreenFile, UnreadableFilesFailWithTheReadError) {
    TempFolder dir;
    // Read failures give the fixed prefix, the system error text and its number.
    EXPECT_EQ(screen_file(dir.path() / "absent.csv", "absent.csv"),
              "读取失败: No such file or directory (os error 2)");

    std::filesystem::create_directory(dir.path() / "folder.json");
    EXPECT_EQ(screen_file(dir.path() / "folder.json", "folder.json"), "读取失败: Is a directory (os error 21)");

    // A FIFO with a device file's name must not block the reading thread.
    const auto fifo = dir.path() / "imu_part1.csv";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Opening a FIFO for reading with no writer would normally wait, so this returning at all is
    // the test; the exact message is not fixed.
    const Verdict v = screen_file(fifo, "part1/imu_part1.csv");
    ASSERT_TRUE(v.has_value());
    EXPECT_TRUE(v->starts_with("读取失败: ")) << *v;
}

// A file handed over through a link is judged by its target, as opening it would read it; the
// target is still read without blocking and only when it is a regular file.
TEST(ScreenFile, FollowsALinkToItsTarget) {
    TempFolder dir;
    namespace fs = std::filesystem;
    // Creates a link named name in the folder that points to target, and returns the link's path.
    const auto link_to = [&](const std::string& name, const fs::path& target) {
        fs::create_symlink(target, dir.path() / name);
        return dir.path() / name;
    };
    ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
    fs::create_directory(dir.path() / "folder");
    const struct {
        fs::path path;
        std::string key;
        std::string reason;  // empty: passes
    } cases[] = {
        {link_to("good.mp4", dir.write("t/clip.bin", "\x00\x00\x00\x20" "ftypisom"s)), "s/part1/left.mp4", ""},
        {link_to("chain.mp4", dir.path() / "good.mp4"), "s/part1/left.mp4", ""},
        {link_to("bad.csv", dir.write("t/page.csv", "<html>")), "s/a.csv", "文本中含有 <html，疑似网页或脚本"},
        {link_to("dangling.csv", dir.path() / "absent.csv"), "s/a.csv",
         "读取失败: No such file or directory (os error 2)"},
        {link_to("loop.csv", dir.path() / "loop.csv"), "s/a.csv", "读取失败: Too many levels of symbolic links (os error 40)"},
        {link_to("folder.csv", dir.path() / "folder"), "s/a.csv", "读取失败: Is a directory (os error 21)"},
        {link_to("fifo.csv", dir.path() / "fifo"), "s/a.csv", "读取失败: not a regular file"},
        // The path rules still come first and judge the key, not the target's name.
        {dir.path() / "good.mp4", "s/a.exe", "扩展名 .exe 不在允许范围内（仅允许 mp4/wav/csv/json/yaml/yml）"},
    };
    // A link chain is followed to its end. A loop, a directory and a FIFO target each fail with
    // their own read error, and the FIFO's error carries no os error number.
    for (const auto& c : cases) EXPECT_EQ(verdict_text(screen_file(c.path, c.key)), c.reason) << c.path;
}

TEST(ScreenUploadFiles, ListsFailuresByObjectKeyInOrder) {
    TempFolder dir;
    const auto good = dir.write("a.csv", "ts\n1\n");
    const auto bad = dir.write("b.csv", "<html>");
    // The same file may appear under several keys, and each key is judged on its own.
    const auto failures = screen_upload_files({{bad, "prefix/s/b.csv"}, {good, "prefix/s/a.csv"}, {good, "prefix/s/a.exe"}});
    // Only failures are listed, in input order, so b.csv comes before a.exe.
    EXPECT_EQ(failures, (std::vector<ScreenFailure>{
                            {"prefix/s/b.csv", "文本中含有 <html，疑似网页或脚本"},
                            {"prefix/s/a.exe", "扩展名 .exe 不在允许范围内（仅允许 mp4/wav/csv/json/yaml/yml）"},
                        }));
    EXPECT_TRUE(screen_upload_files({{good, "ok.csv"}}).empty());
}

TEST(ScreenUploadFiles, RefusesALinkEvenToAGoodFile) {
    TempFolder dir;
    const auto good = dir.write("a.csv", "ts\n1\n");
    std::filesystem::create_symlink(good, dir.path() / "link.csv");
    // Unlike screen_file, screen_upload_files will not pass through a link, so even a good target
    // fails with the "Too many levels of symbolic links" error.
    EXPECT_EQ(screen_upload_files({{dir.path() / "link.csv", "s/link.csv"}}),
              (std::vector<ScreenFailure>{{"s/link.csv", "读取失败: Too many levels of symbolic links (os error 40)"}}));
}

// ---- listing failures --------------------------------------------------------------------------

TEST(FormatScreenFailures, JoinsUpToTheLimitAndCountsAll) {
    std::vector<ScreenFailure> seven;
    for (int i = 1; i <= 7; ++i) seven.push_back({"f" + std::to_string(i), "r" + std::to_string(i)});
    // Shows at most the limit of entries, each "key（reason）" joined by "; ". When there are more,
    // it adds a suffix holding the total: 7 failures with a limit of 5 show 5 and then the count
    // 7.
    EXPECT_EQ(format_screen_failures(seven, 5), "f1（r1）; f2（r2）; f3（r3）; f4（r4）; f5（r5） 等 7 个文件");
    EXPECT_EQ(format_screen_failures(std::vector(seven.begin(), seven.begin() + 2), 5), "f1（r1）; f2（r2）");
    EXPECT_EQ(format_screen_failures(std::vector(seven.begin(), seven.begin() + 5), 5),
              "f1（r1）; f2（r2）; f3（r3）; f4（r4）; f5（r5）");
    EXPECT_EQ(format_screen_failures(std::vector<ScreenFailure>{}, 5), "");
    // With a limit of 0, nothing is listed and only the count suffix remains.
    EXPECT_EQ(format_screen_failures(std::vector(seven.begin(), seven.begin() + 1), 0), " 等 1 个文件");
}

// ---- junk names --------------------------------------------------------------------------------

TEST(JunkNames, ExactAndCaseSensitive) {
    // Matches the exact names by case; any name starting with "._", including "._" itself, is
    // junk.
    for (const char* junk : {"desktop.ini", ".DS_Store", "Thumbs.db", "._", "._x.mp4", "._.DS_Store"})
        EXPECT_TRUE(is_junk_file_name(junk)) << junk;
    for (const char* kept : {"Desktop.ini", ".ds_store", "thumbs.db", "THUMBS.DB", ".", "_", "", "x._a"})
        EXPECT_FALSE(is_junk_file_name(kept)) << kept;
}

TEST(KeepUploadPath, JudgesTheFinalComponent) {
    // A trailing "/" or "." is passed over, so "._x/" and "/media/._x/." are judged as "._x" and
    // dropped. ".." is not passed over, and "/" and "." are kept.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"/media/d/s/part1/x.csv", true},   {"/media/d/s/._x.csv", false}, {"/media/d/Thumbs.db", false},
        {"/media/d/thumbs.db", true},       {"._x/", false},               {"/media/._x/.", false},
        {"/media/._x/..", true},            {"/", true},                   {".", true},
        {"/media/d/desktop.ini", false},
    };
    for (const auto& [path, keep] : cases) EXPECT_EQ(keep_upload_path(path), keep) << path;
}

}  // namespace
}  // namespace tavik::guard
