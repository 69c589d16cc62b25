/*
 * Builds real RPM files in a scratch directory, reads them back with GetPackInfo and compares the
 * fields with what went into the spec. Most tests fill an RpmSpec, let BuildSourceRpm or
 * BuildBinaryRpm turn it into a file, and then inspect the returned Result. Unreadable inputs
 * check the error path, and the last test mixes good and bad reads on several threads.
 */
#include "pkg/pack_info.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

#include "support/log_capture.h"
#include "support/rpm_builder.h"

namespace trel {
namespace {

namespace fs = std::filesystem;
using testing::BuildBinaryRpm;
using testing::BuildSourceRpm;
using testing::LogCapture;
using testing::RpmSpec;

class PackInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "packinfo-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Gives the tested tags distinctive values, so a field filled from the wrong tag shows up. The
  // source and binary tests both start from it, because the same spec must yield bare names in one
  // kind of package and full paths in the other.
  static RpmSpec FullSpec() {
    RpmSpec spec;
    spec.name = "demo-tool";
    spec.version = "2.4";
    spec.release = "7";
    spec.epoch = 3;
    spec.summary = "Demo tool for header reading";
    spec.license = "MIT and BSD";
    spec.description = "First line of the description.\nSecond line.";
    spec.header_lines = {"URL: https://example.org/demo-tool", "Packager: Test Packager <pk@example.invalid>"};
    spec.source_files = {{"README", "readme\n"}, {"src/main.c", "int main(void){return 0;}\n"}};
    spec.extra_sources = {{"extra.conf", "x=1\n"}};
    // The extra file is supplied through extra_sources and declared by this Source1 line; it then
    // comes back in the Files of the source package.
    spec.header_lines.push_back("Source1: extra.conf");
    // The script creates exactly the three paths listed in spec.files. Keep the two in step:
    // rpmbuild rejects a listed file that was not installed.
    spec.install =
        "mkdir -p %{buildroot}/usr/bin %{buildroot}/etc/demo %{buildroot}/usr/share/doc/demo\n"
        "echo x > %{buildroot}/usr/bin/demo-tool\n"
        "echo y > %{buildroot}/etc/demo/demo.conf\n"
        "echo z > %{buildroot}/usr/share/doc/demo/README";
    // /usr/bin stands before /etc here, so the sorted order expected from the binary package
    // cannot just be the order written in the spec.
    spec.files = "/usr/bin/demo-tool\n/etc/demo/demo.conf\n/usr/share/doc/demo/README";
    return spec;
  }

  fs::path dir_;
};

TEST_F(PackInfoTest, SourcePackageFields) {
  const fs::path srpm = BuildSourceRpm(FullSpec(), dir_);
  Result<PackInfo> info = GetPackInfo(srpm.string());
  ASSERT_TRUE(info) << info.error().what();
  EXPECT_EQ(info->Packager, "Test Packager <pk@example.invalid>");
  EXPECT_EQ(info->Name, "demo-tool");
  EXPECT_EQ(info->Version, "2.4");
  EXPECT_EQ(info->Release, "7");
  EXPECT_EQ(info->Summary, "Demo tool for header reading");
  EXPECT_EQ(info->URL, "https://example.org/demo-tool");
  EXPECT_EQ(info->Description, "First line of the description.\nSecond line.");
  EXPECT_EQ(info->License, "MIT and BSD");
  // A source package lists bare file names, joined by commas without blanks. The tarball name is
  // built from name and version: demo-tool and 2.4 give demo-tool-2.4.tar.gz.
  EXPECT_EQ(info->Files, "demo-tool-2.4.tar.gz,demo-tool.spec,extra.conf");
  EXPECT_EQ(info->Signature, "");
}

// Summary and Description are the untranslated texts whatever the locale
// of the host: the header's translations are never picked.
TEST_F(PackInfoTest, TranslatedTagsGiveTheFirstTextWhateverTheLocale) {
  RpmSpec spec;
  spec.summary = "Plain summary";
  spec.description = "Plain description.";
  // The translated summary is a header line, while the translated description needs a section of
  // its own. Both package kinds are built before the environment is changed.
  spec.header_lines = {"Summary(zh_CN): 中文摘要"};
  spec.extra_sections = "%description -l zh_CN\n中文描述。\n";
  const fs::path srpm = BuildSourceRpm(spec, dir_);
  const fs::path rpm = BuildBinaryRpm(spec, dir_);

  struct Env {
    const char* name;
    const char* value;
  };
  // Values are copied into strings because a pointer from getenv may become invalid once the
  // environment changes. nullopt marks a variable that was not set, so that it is unset again at
  // the end instead of being set to an empty text.
  std::vector<std::pair<const char*, std::optional<std::string>>> saved;
  for (const char* name : {"LANG", "LC_ALL", "LANGUAGE", "LC_MESSAGES"}) {
    const char* v = std::getenv(name);
    saved.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }
  // The first set is empty and stands for a host with no locale variables. Four sets times two
  // packages make eight reads.
  const std::vector<std::vector<Env>> locales = {
      {}, {{"LANG", "zh_CN.UTF-8"}}, {{"LC_ALL", "zh_CN.UTF-8"}}, {{"LANGUAGE", "zh_CN"}, {"LC_MESSAGES", "zh_CN"}}};
  for (const auto& env : locales) {
    // Clearing all four names first keeps one round from leaking into the next; otherwise LANG
    // from the second set would still be present in the LC_ALL round.
    for (const char* name : {"LANG", "LC_ALL", "LANGUAGE", "LC_MESSAGES"}) ::unsetenv(name);
    std::string shown;
    for (const Env& e : env) {
      ::setenv(e.name, e.value, 1);
      shown += std::string(e.name) + "=" + e.value + " ";
    }
    for (const fs::path& p : {srpm, rpm}) {
      Result<PackInfo> info = GetPackInfo(p.string());
      ASSERT_TRUE(info) << info.error().what();
      EXPECT_EQ(info->Summary, "Plain summary") << shown << p;
      EXPECT_EQ(info->Description, "Plain description.") << shown << p;
    }
  }
  for (const auto& [name, value] : saved) {
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
}

// RPM headers keep directories and base names in separate tags, so a full path such as
// /etc/demo/demo.conf has to be put together from "/etc/demo/" and "demo.conf".
TEST_F(PackInfoTest, BinaryPackageFilesJoinDirectoryAndBaseName) {
  const fs::path rpm = BuildBinaryRpm(FullSpec(), dir_);
  Result<PackInfo> info = GetPackInfo(rpm.string());
  ASSERT_TRUE(info) << info.error().what();
  EXPECT_EQ(info->Name, "demo-tool");
  // Header order (sorted by path), no blanks.
  EXPECT_EQ(info->Files, "/etc/demo/demo.conf,/usr/bin/demo-tool,/usr/share/doc/demo/README");
}

TEST_F(PackInfoTest, MissingTagsAreEmptyNotErrors) {
  RpmSpec spec;  // no URL, no Packager, no files at all
  spec.install = "";
  spec.files = "";
  const fs::path rpm = BuildBinaryRpm(spec, dir_);
  const fs::path srpm = BuildSourceRpm(spec, dir_);
  for (const fs::path& p : {rpm, srpm}) {
    Result<PackInfo> info = GetPackInfo(p.string());
    ASSERT_TRUE(info) << info.error().what();
    // The name was not set above, so "hello" comes from the defaults of RpmSpec.
    EXPECT_EQ(info->Name, "hello");
    EXPECT_EQ(info->URL, "");
    EXPECT_EQ(info->Packager, "");
    EXPECT_EQ(info->Signature, "");
  }
  // Checked for the binary package alone, because a source package still carries its spec file and
  // so has an entry in Files.
  EXPECT_EQ(GetPackInfo(rpm.string())->Files, "");
}

TEST_F(PackInfoTest, SignatureIsTheRawPgpPacket) {
  RpmSpec spec;
  // Both builds use the same spec and would get the same file name, so each goes into a directory
  // of its own.
  const fs::path rpm = BuildBinaryRpm(spec, dir_ / "v3");
  const fs::path rpm_v4 = BuildBinaryRpm(spec, dir_ / "v4");
  testing::RpmSigner signer(dir_);
  signer.Sign(rpm, /*v3=*/true);
  signer.Sign(rpm_v4, /*v3=*/false);

  Result<PackInfo> info = GetPackInfo(rpm.string());
  ASSERT_TRUE(info) << info.error().what();
  ASSERT_GT(info->Signature.size(), 100u);
  // An OpenPGP signature packet (old format, tag 2) whose issuer is our key.
  EXPECT_EQ(static_cast<unsigned char>(info->Signature[0]) & 0xFC, 0x88);
  std::string key_id_bytes;
  // Two hex digits become one raw byte, so "1f" turns into the byte 31. The signature is binary,
  // which is why the id is searched for in this form and not as text.
  for (size_t i = 0; i + 1 < signer.key_id().size(); i += 2) {
    key_id_bytes.push_back(static_cast<char>(std::stoi(signer.key_id().substr(i, 2), nullptr, 16)));
  }
  EXPECT_NE(info->Signature.find(key_id_bytes), std::string::npos);

  // A header-only (v4) signature has no PGP tag.
  Result<PackInfo> v4 = GetPackInfo(rpm_v4.string());
  ASSERT_TRUE(v4);
  EXPECT_EQ(v4->Signature, "");
  EXPECT_EQ(v4->Name, "hello");
}

TEST_F(PackInfoTest, UnreadableFilesGiveTheStatedError) {
  std::ofstream(dir_ / "notes.src.rpm") << "this is only text\n";
  std::ofstream(dir_ / "empty.rpm");
  // A real package cut short inside its header.
  const fs::path rpm = BuildBinaryRpm(RpmSpec{}, dir_);
  // The fixed lead of an RPM file takes 96 bytes, so 200 bytes keep the lead intact and break off
  // in the header data after it.
  fs::resize_file(rpm, 200);
  const std::string paths[] = {(dir_ / "notes.src.rpm").string(), (dir_ / "empty.rpm").string(), rpm.string(),
                               (dir_ / "missing.rpm").string(), dir_.string()};
  // Text under a package name, an empty file, a truncated package, an absent file and a directory
  // must all give the same message with the path as passed in. The log must hold an error line as
  // well.
  for (const std::string& path : paths) {
    LogCapture log;
    Result<PackInfo> info = GetPackInfo(path);
    ASSERT_FALSE(info) << path;
    EXPECT_EQ(info.error().what(), "获取软件包信息失败, 软件包为：" + path);
    EXPECT_TRUE(log.Contains("[error] ")) << path;
  }
}

TEST_F(PackInfoTest, ManyThreadsReadAtOnce) {
  const fs::path srpm = BuildSourceRpm(FullSpec(), dir_);
  std::ofstream(dir_ / "bad.rpm") << "junk";
  std::vector<std::thread> threads;
  // Each thread writes just its own element, so no lock is needed, and the values are read after
  // the joins. vector<bool> would not do, since it packs neighbouring elements into shared bytes.
  std::vector<int> wrong(8, 0);
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop goes on changing it while the thread runs.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        // Alternating a good and a bad read lets the failure path of one thread overlap with
        // successful reads on others: 8 threads times 50 passes give 400 of each.
        Result<PackInfo> good = GetPackInfo(srpm.string());
        Result<PackInfo> bad = GetPackInfo((dir_ / "bad.rpm").string());
        if (!good || good->Name != "demo-tool" || bad) ++wrong[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(wrong[t], 0);
}

}  // namespace
}  // namespace trel
