#include "platform/RegStore.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const std::string kKey = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Yendle Software\\Torvane V1.3";

// A file holding one section "S" with the given value lines.
std::string FileWith(const std::string& valueLines)
{
    return "REGEDIT4\n\n" + kKey + "\\S]\n" + valueLines + "\n";
}

CRegValue Raw(uint32_t type, std::vector<uint8_t> bytes) { return CRegValue{type, std::move(bytes)}; }

CRegValue RawText(uint32_t type, const std::string& s)
{
    return CRegValue{type, std::vector<uint8_t>(s.begin(), s.end())};
}

TEST(RegTree, ParsesEveryValueForm)
{
    struct Case { const char* line; CRegValue want; };
    const Case cases[] = {
        {R"("a"=dword:0000000A)", RegNumber(10)},
        {R"("a"=dword:fffffffe)", RegNumber(0xfffffffe)},
        {R"("a" = dword:00000001)", RegNumber(1)},
        {R"("a"="x\\y\"z")", RegText("x\\y\"z")},
        {R"("a"="")", RegText("")},
        {"\"a\"=\"caf\xC3\xA9 ;[]=\"", RegText("caf\xC3\xA9 ;[]=")},
        {R"("a"=hex:00,ff,7F)", Raw(kRegBinary, {0x00, 0xff, 0x7f})},
        {R"("a"=hex:)", Raw(kRegBinary, {})},
        {R"("a"=hex(2):41,00)", Raw(2, {0x41, 0x00})},
        {R"("a"=hex(b):01,02,03,04,05,06,07,08)", Raw(11, {1, 2, 3, 4, 5, 6, 7, 8})},
        {R"("a"=hex(1):61,09,62,00)", RawText(kRegText, std::string("a\tb\0", 4))},
        {"\"a\"=hex:01,02,\\\n    03,04,\\\n  05", Raw(kRegBinary, {1, 2, 3, 4, 5})},
        {"\"a\"=hex:\\\n  01", Raw(kRegBinary, {1})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        CRegTree tree = CRegTree::Parse(FileWith(c.line), "t.reg");
        const CRegValue* v = tree.Find("S", "a");
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(*v, c.want);
    }
}

TEST(RegTree, AcceptsHeaderVariantsKeysAndComments)
{
    std::string text =
        "\xEF\xBB\xBFWindows Registry Editor Version 5.00\r\n"
        "\r\n"
        "; written by hand\r\n"
        "[HKEY_LOCAL_MACHINE]\r\n"
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Yendle Software]\r\n"
        "[hkey_local_machine\\software\\yendle software\\torvane v1.3]\r\n"
        "@=\"root default\"\r\n"
        "\"Top\"=dword:00000002\r\n"
        "   ; indented comment\r\n"
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Yendle Software\\Torvane V1.3\\Port0\\Mapping0]  \r\n"
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Yendle Software\\Torvane V1.3\\Settings]\r\n"
        "\"NumPorts\"=dword:00000001\r\n"
        "\"Second\"=dword:00000002\r\n"
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Yendle Software\\Torvane V1.3\\SETTINGS]\r\n"
        "\"numports\"=dword:00000003\r\n"
        "\"Third\"=\"x\"\r\n";
    CRegTree tree = CRegTree::Parse(text, "t.reg");

    ASSERT_EQ(tree.Sections().size(), 3u);
    EXPECT_EQ(tree.Sections()[0].name, "");
    EXPECT_EQ(tree.Sections()[1].name, "Port0\\Mapping0");
    EXPECT_TRUE(tree.Sections()[1].values.empty());
    // A repeated key adds to the first; a repeated value replaces it in its first place.
    const CRegSection& settings = tree.Sections()[2];
    EXPECT_EQ(settings.name, "Settings");
    ASSERT_EQ(settings.values.size(), 3u);
    EXPECT_EQ(settings.values[0].name, "NumPorts");
    EXPECT_EQ(settings.values[0].value, RegNumber(3));
    EXPECT_EQ(settings.values[2].name, "Third");

    EXPECT_EQ(*tree.Find("", ""), RegText("root default"));
    EXPECT_EQ(*tree.Find("", "TOP"), RegNumber(2));
    EXPECT_TRUE(tree.HasSection("port0\\MAPPING0"));
    EXPECT_EQ(tree.Find("Settings", "Missing"), nullptr);
    EXPECT_EQ(tree.Find("Missing", "NumPorts"), nullptr);
}

TEST(RegTree, EmptyFileIsEmptyTree)
{
    EXPECT_TRUE(CRegTree::Parse("", "t.reg").Sections().empty());
    EXPECT_TRUE(CRegTree::Parse("\n  \r\n", "t.reg").Sections().empty());
    EXPECT_TRUE(CRegTree::Parse("REGEDIT4\n", "t.reg").Sections().empty());
}

TEST(RegTree, RejectsMalformedLinesNamingTheLine)
{
    const std::string s = kKey + "\\S]\n";
    struct Case { std::string text; int line; };
    const Case cases[] = {
        {"; comment first\nREGEDIT4\n", 1},
        {"REGEDIT5\n", 1},
        {"\"a\"=dword:00000001\n", 1},
        {"REGEDIT4\n\"a\"=dword:00000001\n", 2},
        {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\SOFTWARE]\n\"a\"=dword:00000001\n", 3},
        {"REGEDIT4\n" + kKey + "\\S\n", 2},
        {"REGEDIT4\n" + kKey + "\\S] x\n", 2},
        {"REGEDIT4\n[HKEY_CURRENT_USER\\Software]\n", 2},
        {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Other]\n", 2},
        {"REGEDIT4\n" + kKey + "0]\n", 2},
        {"REGEDIT4\n" + kKey + "\\Port0\\\\Mapping0]\n", 2},
        {"REGEDIT4\n" + kKey + "\\S\\]\n", 2},
        {"REGEDIT4\n[-" + kKey.substr(1) + "\\S]\n", 2},
        {"REGEDIT4\n" + s + "\"a\"=\"open\n", 3},
        {"REGEDIT4\n" + s + "\"a\"=\"x\\n\"\n", 3},
        {"REGEDIT4\n" + s + "\"a\"=\"x\\\"\n", 3},
        {"REGEDIT4\n" + s + "\"a\"=\"x\" y\n", 3},
        {"REGEDIT4\n" + s + "\"a\"=\"x\"\"\n", 3},
        {"REGEDIT4\n" + s + "\"a\"=dword:0000001\n", 3},
        {"REGEDIT4\n" + s + "\"a\"=dword:000000001\n", 3},
        {"REGEDIT4\n" + s + "\"a\"=dword:0000000g\n", 3},
        {"REGEDIT4\n" + s + "\"a\"=dword:00000001 ;note\n", 3},
        {"REGEDIT4\n" + s + "\"a\"=hex:1,2\n", 3},
        {"REGEDIT4\n" + s + "\"a\"=hex:aa,\n", 3},
        {"REGEDIT4\n" + s + "\"a\"=hex:aa,,bb\n", 3},
        {"REGEDIT4\n" + s + "\"a\"=hex:aa bb\n", 3},
        {"REGEDIT4\n" + s + "\"a\"=hex(zz):aa\n", 3},
        {"REGEDIT4\n" + s + "\"a\"=hex():aa\n", 3},
        {"REGEDIT4\n" + s + "\"a\"=hex(1)aa\n", 3},
        {"REGEDIT4\n" + s + "\"a\"=-\n", 3},
        {"REGEDIT4\n" + s + "\"a\"=\n", 3},
        {"REGEDIT4\n" + s + "\"a\"dword:00000001\n", 3},
        {"REGEDIT4\n" + s + "\"a\tb\"=dword:00000001\n", 3},
        {"REGEDIT4\n" + s + "@x=\"y\"\n", 3},
        {"REGEDIT4\n" + s + "stray text\n", 3},
        // Line numbers count blank lines, comments and the lines of a continued value.
        {"REGEDIT4\r\n\r\n; c\r\n" + kKey + "\\S]\r\n\r\n\"a\"=dword:1\r\n", 6},
        {"REGEDIT4\n" + s + "\"a\"=hex:01,\\\n  02,\\\n  03\n\"b\"=hex:zz\n", 6},
        {"REGEDIT4\n" + s + "\"a\"=hex:01,\\\n  zz\n", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            CRegTree::Parse(c.text, "/etc/torvane/x.reg");
            ADD_FAILURE() << "parsed";
        } catch (const CStoreError& e) {
            EXPECT_EQ(e.Line(), c.line);
            EXPECT_EQ(std::string(e.what()).rfind("/etc/torvane/x.reg:" + std::to_string(c.line) + ": ", 0), 0u)
                << e.what();
        }
    }
}

TEST(RegTree, SerializesInExportForm)
{
    CRegTree tree;
    tree.Set("Settings", "NumPorts", RegNumber(1));
    tree.Set("Settings", "SocketsOption", RegNumber(0xABCDEF01));
    tree.Set("Port0", "PortType", RegText("CMapPort"));
    tree.Set("Port0", "Path", RegText("C:\\say \"hi\""));
    tree.EnsureSection("Port0\\Mapping0");
    tree.Set("Port0", "Tab", RegText("a\tb"));
    tree.Set("Port0", "", RegText("default"));
    tree.Set("Port0", "Blob", Raw(kRegBinary, {0x00, 0xab}));
    tree.Set("Port0", "Odd", Raw(0x20, {0x01}));

    EXPECT_EQ(tree.Serialize(),
              "REGEDIT4\n"
              "\n"
              "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Yendle Software\\Torvane V1.3\\Settings]\n"
              "\"NumPorts\"=dword:00000001\n"
              "\"SocketsOption\"=dword:abcdef01\n"
              "\n"
              "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Yendle Software\\Torvane V1.3\\Port0]\n"
              "\"PortType\"=\"CMapPort\"\n"
              "\"Path\"=\"C:\\\\say \\\"hi\\\"\"\n"
              "\"Tab\"=hex(1):61,09,62,00\n"
              "@=\"default\"\n"
              "\"Blob\"=hex:00,ab\n"
              "\"Odd\"=hex(20):01\n"
              "\n"
              "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Yendle Software\\Torvane V1.3\\Port0\\Mapping0]\n"
              "\n");
}

TEST(RegTree, RoundTripsAwkwardValues)
{
    std::vector<uint8_t> longBlob(300);
    for (size_t i = 0; i < longBlob.size(); ++i)
        longBlob[i] = static_cast<uint8_t>(i * 7);

    CRegTree tree;
    tree.Set("", "AtRoot", RegNumber(0));
    tree.Set("Texts", "quote\"back\\slash", RegText("\"\\\"\\\\"));
    tree.Set("Texts", "Empty", RegText(""));
    tree.Set("Texts", "Controls", RegText("line1\nline2\ttab\r\x1f\x7f"));
    tree.Set("Texts", "High", RegText("\x80\xff caf\xC3\xA9"));
    tree.Set("Texts", "Spaces", RegText("  padded  "));
    tree.Set("Texts", "Unterminated", RawText(kRegText, "abc"));
    tree.Set("Texts", "InnerZero", RawText(kRegText, std::string("a\0b\0", 4)));
    tree.Set("Texts", "NoBytes", Raw(kRegText, {}));
    tree.Set("Texts", "", RegText("default"));
    tree.Set("Binary", "Long", Raw(kRegBinary, longBlob));
    tree.Set("Binary", "Empty", Raw(kRegBinary, {}));
    tree.Set("Binary", "ShortDword", Raw(kRegNumber, {1, 2}));
    tree.Set("Binary", "BigType", Raw(0xfedcba98, {9}));
    tree.Set("Binary", std::string(90, 'N'), Raw(kRegBinary, longBlob));
    tree.Set("Odd ] key\\Sub Key", "x", RegNumber(1));
    tree.EnsureSection("Empty");

    std::string text = tree.Serialize();
    CRegTree back = CRegTree::Parse(text, "t.reg");
    EXPECT_EQ(back, tree);
    EXPECT_EQ(back.Serialize(), text);
    EXPECT_EQ(RegValueAsText(*back.Find("Texts", "Controls")), "line1\nline2\ttab\r\x1f\x7f");

    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("  ", 0) == 0) {   // a hex continuation line
            EXPECT_LE(line.size(), 80u) << line;
        }
    }
}

TEST(RegTree, NamesMatchWithoutCaseAndKeepFirstSpelling)
{
    CRegTree tree;
    tree.Set("Port0", "PortType", RegText("CMapPort"));
    tree.Set("Settings", "NumPorts", RegNumber(1));
    tree.Set("SETTINGS", "numports", RegNumber(2));
    tree.Set("settings", "NumRules", RegNumber(0));
    tree.EnsureSection("PORT0");

    ASSERT_EQ(tree.Sections().size(), 2u);
    EXPECT_EQ(tree.Sections()[0].name, "Port0");
    const CRegSection& settings = tree.Sections()[1];
    EXPECT_EQ(settings.name, "Settings");
    ASSERT_EQ(settings.values.size(), 2u);
    EXPECT_EQ(settings.values[0].name, "NumPorts");
    EXPECT_EQ(settings.values[0].value, RegNumber(2));
    EXPECT_EQ(settings.values[1].name, "NumRules");
    EXPECT_EQ(*tree.Find("sEtTiNgS", "NUMPORTS"), RegNumber(2));
    // Only ASCII letters fold, as in the registry's own comparison of these names.
    tree.Set("Caf\xC3\xA9", "x", RegNumber(1));
    EXPECT_FALSE(tree.HasSection("CAF\xC3\x89"));
}

TEST(RegTree, RefusesNamesTheFileCannotHold)
{
    CRegTree tree;
    for (const char* section : {"\\Settings", "Settings\\", "Port0\\\\Mapping0", "\\", "Bad\nName", "Tab\t"}) {
        SCOPED_TRACE(section);
        EXPECT_THROW(tree.Set(section, "x", RegNumber(1)), std::invalid_argument);
        EXPECT_THROW(tree.EnsureSection(section), std::invalid_argument);
    }
    EXPECT_THROW(tree.Set("Settings", "bad\nname", RegNumber(1)), std::invalid_argument);
    EXPECT_TRUE(tree.Sections().empty());
}

TEST(RegValue, ReadsWithStoreSemantics)
{
    struct Case { CRegValue v; std::optional<uint32_t> number; std::string text; };
    const Case cases[] = {
        {RegNumber(0x12345678), 0x12345678u, "\x78\x56\x34\x12"},
        {RegNumber(0), 0u, ""},
        {RegText("abc"), 0x00636261u, "abc"},          // any 4-byte value is a number
        {RegText("abcd"), std::nullopt, "abcd"},         // 5 bytes: too long for one
        {Raw(kRegBinary, {0x34, 0x12}), 0x1234u, "\x34\x12"},
        {Raw(kRegBinary, {}), 0u, ""},
        {RawText(kRegText, "no zero"), std::nullopt, "no zero"},
        {RawText(kRegText, std::string("ab\0cd\0", 6)), std::nullopt, "ab"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(RegValueAsNumber(c.v), c.number);
        EXPECT_EQ(RegValueAsText(c.v), c.text);
    }
    EXPECT_EQ(RegText("hi"), RawText(kRegText, std::string("hi\0", 3)));
    EXPECT_EQ(RegNumber(0x0a), Raw(kRegNumber, {0x0a, 0, 0, 0}));
}

// ---------------------------------------------------------------------------------------

class RegStoreFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/regstore_test.XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        m_strDir = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(m_strDir); }

    static std::string ReadAll(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    static void WriteRaw(const std::string& path, const std::string& text)
    {
        std::ofstream(path, std::ios::binary) << text;
    }
    static unsigned Mode(const std::string& path)
    {
        struct stat st {};
        EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
        return st.st_mode & 07777;
    }
    static std::vector<std::string> FolderEntries(const std::string& dir)
    {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(dir))
            names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }

    std::string m_strDir;
};

TEST_F(RegStoreFile, MissingFileIsEmptyAndUnchangedEditWritesNothing)
{
    CRegStore store(m_strDir + "/torvane.reg");
    EXPECT_EQ(store.Path(), m_strDir + "/torvane.reg");
    EXPECT_TRUE(store.Load().Sections().empty());

    bool ran = false;
    store.Update([&](CRegTree& tree) {
        ran = true;
        EXPECT_TRUE(tree.Sections().empty());
        tree.Set("Settings", "Ignored", RegNumber(1));
        return false;
    });
    EXPECT_TRUE(ran);
    EXPECT_FALSE(std::filesystem::exists(store.Path()));
}

TEST_F(RegStoreFile, UpdateCreatesPrivateFolderAndFileAndKeepsOtherValues)
{
    mode_t old = ::umask(0);
    CRegStore store(m_strDir + "/etc/torvane/torvane.reg");
    store.Update([](CRegTree& tree) {
        tree.Set("Settings", "NumPorts", RegNumber(1));
        tree.Set("Port0", "PortType", RegText("CMapPort"));
        return true;
    });
    ::umask(old);

    EXPECT_EQ(Mode(m_strDir + "/etc"), 0700u);
    EXPECT_EQ(Mode(m_strDir + "/etc/torvane"), 0700u);
    EXPECT_EQ(Mode(store.Path()), 0600u);

    store.Update([](CRegTree& tree) {
        tree.Set("settings", "NUMPORTS", RegNumber(2));
        return true;
    });
    CRegTree tree = store.Load();
    EXPECT_EQ(*tree.Find("Settings", "NumPorts"), RegNumber(2));
    EXPECT_EQ(*tree.Find("Port0", "PortType"), RegText("CMapPort"));
    EXPECT_EQ(ReadAll(store.Path()), tree.Serialize());
    EXPECT_EQ(Mode(store.Path()), 0600u);
    // Nothing but the store and its lock file is left behind.
    EXPECT_EQ(FolderEntries(m_strDir + "/etc/torvane"),
              (std::vector<std::string>{"torvane.reg", "torvane.reg.lock"}));
}

TEST_F(RegStoreFile, AnExistingLooserFileIsReplacedPrivate)
{
    CRegStore store(m_strDir + "/torvane.reg");
    WriteRaw(store.Path(), "REGEDIT4\n");
    ::chmod(store.Path().c_str(), 0644);
    store.Update([](CRegTree& tree) { tree.EnsureSection("Settings"); return true; });
    EXPECT_EQ(Mode(store.Path()), 0600u);
}

TEST_F(RegStoreFile, UnparseableOrFailedUpdateLeavesFileByteIdentical)
{
    CRegStore store(m_strDir + "/torvane.reg");
    const std::string bad = "REGEDIT4\r\n\r\n" + kKey + "\\Settings]\r\n\"NumPorts\"=dword:1\r\n";
    WriteRaw(store.Path(), bad);

    bool ran = false;
    try {
        store.Update([&](CRegTree&) { ran = true; return true; });
        ADD_FAILURE() << "no error";
    } catch (const CStoreError& e) {
        EXPECT_EQ(e.Line(), 4);
    }
    EXPECT_FALSE(ran);
    EXPECT_THROW(store.Load(), CStoreError);
    EXPECT_EQ(ReadAll(store.Path()), bad);

    const std::string good = "REGEDIT4\n\n" + kKey + "\\Settings]\n\"NumPorts\"=dword:00000001\n";
    WriteRaw(store.Path(), good);
    EXPECT_THROW(store.Update([](CRegTree& tree) {
        tree.Set("Settings", "NumPorts", RegNumber(5));
        throw std::runtime_error("edit failed");
        return true;
    }), std::runtime_error);
    EXPECT_THROW(store.Update([](CRegTree& tree) {
        tree.Set("Settings", "NumPorts", RegNumber(5));
        tree.Set("Bad\\\\Section", "x", RegNumber(1));
        return true;
    }), std::invalid_argument);
    EXPECT_EQ(ReadAll(store.Path()), good);
}

TEST_F(RegStoreFile, ALockHeldElsewhereEndsATimedUpdateWithoutWriting)
{
    CRegStore store(m_strDir + "/torvane.reg");
    const std::string good = "REGEDIT4\n\n" + kKey + "\\Settings]\n\"NumPorts\"=dword:00000001\n";
    WriteRaw(store.Path(), good);
    int held = ::open((store.Path() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    bool ran = false;
    try {
        store.Update([&](CRegTree&) { ran = true; return true; }, 100);
        ADD_FAILURE() << "no error";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), ETIMEDOUT) << e.what();
    }
    EXPECT_FALSE(ran);
    EXPECT_EQ(ReadAll(store.Path()), good);
    // Released in time, the same update goes through.
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ::close(held);
    });
    EXPECT_NO_THROW(store.Update([&](CRegTree& t) { ran = true; t.Set("Settings", "NumPorts", RegNumber(2)); return true; }, 5000));
    release.join();
    EXPECT_TRUE(ran);
    EXPECT_EQ(RegValueAsNumber(*store.Load().Find("Settings", "NumPorts")), 2u);
}

TEST_F(RegStoreFile, IoFailuresThrowSystemError)
{
    // A folder in which no file can be created, not even by root.
    CRegStore unwritable("/proc/torvane.reg");
    EXPECT_THROW(unwritable.Update([](CRegTree&) { return true; }), std::system_error);
}

// What others could change, or what is not a store at all, is refused before anything is
// read, created or written: no lock file appears, the file stays as it was, and a FIFO is
// not waited on.
TEST_F(RegStoreFile, UnsafeStoresAndFoldersAreRefusedUntouched)
{
    struct Case {
        const char* name;
        std::function<std::string(const std::string& dir)> make;   // returns the store path
        const char* says;
    };
    const std::vector<Case> cases = {
        {"fifo", [](const std::string& d) { ::mkfifo((d + "/s.reg").c_str(), 0600); return d + "/s.reg"; },
         "FIFO"},
        {"folder", [](const std::string& d) { ::mkdir((d + "/s.reg").c_str(), 0700); return d + "/s.reg"; },
         "folder, not a regular file"},
        {"group-writable file", [](const std::string& d) {
             WriteRaw(d + "/s.reg", "REGEDIT4\n");
             ::chmod((d + "/s.reg").c_str(), 0620);
             return d + "/s.reg";
         }, "writable by group or others (mode 0620)"},
        {"world-writable file", [](const std::string& d) {
             WriteRaw(d + "/s.reg", "REGEDIT4\n");
             ::chmod((d + "/s.reg").c_str(), 0666);
             return d + "/s.reg";
         }, "mode 0666"},
        {"symbolic link", [](const std::string& d) {
             WriteRaw(d + "/real.reg", "REGEDIT4\n");
             ::symlink((d + "/real.reg").c_str(), (d + "/s.reg").c_str());
             return d + "/s.reg";
         }, "symbolic link"},
        {"world-writable folder", [](const std::string& d) {
             ::mkdir((d + "/open").c_str(), 0700);
             ::chmod((d + "/open").c_str(), 0777);
             return d + "/open/s.reg";
         }, "writable by group or others (mode 0777)"},
        {"folder that is a file", [](const std::string& d) { WriteRaw(d + "/plain", "x"); return d + "/plain/s.reg"; },
         "is not a folder"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = m_strDir + "/" + std::to_string(&c - cases.data());
        ::mkdir(dir.c_str(), 0700);
        const std::string path = c.make(dir);
        const std::vector<std::string> before = FolderEntries(dir);
        CRegStore store(path);
        bool ran = false;
        try {
            store.Update([&](CRegTree&) { ran = true; return true; }, 1000);
            ADD_FAILURE() << "not refused";
        } catch (const CStoreAccessError& e) {
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
        }
        EXPECT_THROW(store.Load(), CStoreAccessError);
        EXPECT_FALSE(ran);
        EXPECT_EQ(FolderEntries(dir), before);
    }
}

TEST_F(RegStoreFile, AStoreOfAnotherUserIsRefused)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "giving a file to another user needs root";
    CRegStore store(m_strDir + "/torvane.reg");
    WriteRaw(store.Path(), "REGEDIT4\n");
    ASSERT_EQ(::chown(store.Path().c_str(), 65534, 65534), 0);
    try {
        store.Load();
        ADD_FAILURE() << "not refused";
    } catch (const CStoreAccessError& e) {
        EXPECT_NE(std::string(e.what()).find("owned by user 65534"), std::string::npos) << e.what();
    }
    // A folder of root's is fine for any user; one of a third user is not.
    ASSERT_EQ(::chown(store.Path().c_str(), 0, 0), 0);
    EXPECT_NO_THROW(store.Load());
    ASSERT_EQ(::chown(m_strDir.c_str(), 65534, 65534), 0);
    EXPECT_THROW(store.Load(), CStoreAccessError);
    ASSERT_EQ(::chown(m_strDir.c_str(), 0, 0), 0);
}

TEST_F(RegStoreFile, APlantedLockSymlinkIsNotFollowed)
{
    CRegStore store(m_strDir + "/torvane.reg");
    const std::string target = m_strDir + "/elsewhere";
    ASSERT_EQ(::symlink(target.c_str(), (store.Path() + ".lock").c_str()), 0);
    try {
        store.Update([](CRegTree& t) { t.EnsureSection("Settings"); return true; });
        ADD_FAILURE() << "not refused";
    } catch (const CStoreAccessError& e) {
        EXPECT_NE(std::string(e.what()).find("symbolic link"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(std::filesystem::exists(target));
    EXPECT_FALSE(std::filesystem::exists(store.Path()));
}

TEST_F(RegStoreFile, TemporariesAreRemovedOnFailureAndStaleOnesAtTheNextWrite)
{
    CRegStore store(m_strDir + "/torvane.reg");
    // Left by killed writers: removed. Names that only look alike are not the store's.
    for (const char* name : {"torvane.reg.tmp.a1B2c3", "torvane.reg.tmp.XXXXXX", "torvane.reg.tmp.abc",
                             "other.reg.tmp.a1B2c3", "torvane.reg.tmp.a1B2c3d"})
        WriteRaw(m_strDir + "/" + name, "partial");
    // A write that fails before the rename leaves no temporary file of its own.
    EXPECT_THROW(store.Update([](CRegTree& t) {
        t.Set("S", "V", RegNumber(1));
        throw std::runtime_error("edit failed");
        return true;
    }), std::runtime_error);
    store.Update([](CRegTree& t) { t.Set("S", "V", RegNumber(1)); return true; });
    EXPECT_EQ(FolderEntries(m_strDir), (std::vector<std::string>{"other.reg.tmp.a1B2c3", "torvane.reg",
                                                                "torvane.reg.lock", "torvane.reg.tmp.a1B2c3d",
                                                                "torvane.reg.tmp.abc"}));
}

// Each writer adds one to its own counter, count times, through read-modify-write.
// Returns false when an update failed.
bool BumpCounter(const std::string& path, const std::string& name, int count)
{
    CRegStore store(path);
    try {
        for (int i = 0; i < count; ++i) {
            store.Update([&](CRegTree& tree) {
                const CRegValue* v = tree.Find("Counters", name);
                tree.Set("Counters", name, RegNumber(v ? *RegValueAsNumber(*v) + 1 : 1));
                return true;
            });
        }
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

uint32_t Counter(const CRegTree& tree, const std::string& name)
{
    const CRegValue* v = tree.Find("Counters", name);
    return v ? *RegValueAsNumber(*v) : 0;
}

TEST_F(RegStoreFile, WritersInOtherProcessesLoseNoUpdatesAndReadersSeeWholeFiles)
{
    constexpr int kRounds = 200;
    CRegStore store(m_strDir + "/torvane.reg");
    std::vector<pid_t> children;
    for (const char* name : {"First", "Second"}) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0)
            ::_exit(BumpCounter(store.Path(), name, kRounds) ? 0 : 1);
        children.push_back(pid);
    }

    // Read while they write: every version read parses, and counters never go back.
    uint32_t seenFirst = 0, seenSecond = 0;
    for (size_t running = children.size(); running > 0;) {
        CRegTree tree = store.Load();
        EXPECT_GE(Counter(tree, "First"), seenFirst);
        EXPECT_GE(Counter(tree, "Second"), seenSecond);
        seenFirst = Counter(tree, "First");
        seenSecond = Counter(tree, "Second");
        for (pid_t& pid : children) {
            int status = 0;
            if (pid > 0 && ::waitpid(pid, &status, WNOHANG) == pid) {
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
                pid = 0;
                --running;
            }
        }
    }
    CRegTree tree = store.Load();
    EXPECT_EQ(Counter(tree, "First"), uint32_t(kRounds));
    EXPECT_EQ(Counter(tree, "Second"), uint32_t(kRounds));
}

TEST_F(RegStoreFile, WritersOnThreadsOfOneProcessLoseNoUpdates)
{
    constexpr int kRounds = 200;
    const std::string path = m_strDir + "/torvane.reg";
    std::atomic<bool> okA{false}, okB{false};
    std::thread a([&] { okA = BumpCounter(path, "A", kRounds); });
    std::thread b([&] { okB = BumpCounter(path, "B", kRounds); });
    a.join();
    b.join();
    EXPECT_TRUE(okA && okB);
    CRegTree tree = CRegStore(path).Load();
    EXPECT_EQ(Counter(tree, "A"), uint32_t(kRounds));
    EXPECT_EQ(Counter(tree, "B"), uint32_t(kRounds));
}

} // namespace
