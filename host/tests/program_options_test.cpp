/*
 * Exercises the command-line reader and its helpers. ProgramOptions::Read takes a CommandLine
 * built from an argument vector; the tests check its defaults, how a profile merges with explicit
 * options, first-occurrence value lookup, number parsing, and the exact OptionError texts. Other
 * tests cover HideOptionValue overwriting a value inside argv, token files read from disk or a
 * pipe, and RecordToProblem's folder and ffmpeg checks. Read and ErrorOf wrap the reader for
 * inline argument lists, and TempFolder gives each file-based test a private directory that is
 * deleted with everything in it at scope end.
 */
#include "host/program_options.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "output/encoder/video_encoder_settings.h"

namespace brenic::engine::host {
namespace {

// Wraps the vector in a CommandLine so each test can state its arguments inline.
ProgramOptions Read(std::vector<std::string> args) { return ProgramOptions::Read(CommandLine(std::move(args))); }

// Returns the OptionError text, or "(accepted)" when nothing is thrown, so a missing error shows
// up as a readable mismatch instead of a pass; exceptions of other types still propagate.
std::string ErrorOf(std::vector<std::string> args) {
  try {
    Read(std::move(args));
  } catch (const OptionError& e) {
    return e.what();
  }
  return "(accepted)";
}

// Owns a fresh directory under the system temp path for the lifetime of one test.
class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "brenic-host-test-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, which is why the writable buffer of the string is
    // passed rather than a copy.
    path_ = ::mkdtemp(pattern.data());
  }
  // remove_all deletes the written files together with the folder.
  ~TempFolder() { std::filesystem::remove_all(path_); }
  std::string Write(const std::string& name, const std::string& bytes) const {
    const std::string file = path_ + "/" + name;
    // The temporary stream closes at the end of this statement, so the file is complete before its
    // path is returned; binary mode keeps bytes such as "\r\n" exactly as given.
    std::ofstream(file, std::ios::binary) << bytes;
    return file;
  }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

TEST(ProgramOptionsTest, DefaultsWithoutOptionsAndWithAProfile) {
  const ProgramOptions plain = Read({});
  EXPECT_EQ(plain.Width, 1280);
  EXPECT_EQ(plain.Height, 720);
  EXPECT_EQ(plain.Fps, (Rational{30, 1}));
  EXPECT_EQ(plain.Inputs, 2);
  EXPECT_EQ(plain.PreviewDivisor, 2);
  EXPECT_EQ(plain.Media, 2);
  EXPECT_EQ(plain.Audio, "tone");
  EXPECT_TRUE(plain.Replay && plain.Stinger && plain.RecFragmented);
  EXPECT_FALSE(plain.Token || plain.Webcam || plain.Slots || plain.RecordTo || plain.Warp);

  // The profile fills the canvas, inputs and preview divisor; explicit options still win. Names
  // compare ignoring case; an unknown one is no profile.
  const ProgramOptions ultra = Read({"--profile", "ultra", "--width", "1280"});
  ASSERT_TRUE(ultra.Profile);
  EXPECT_EQ(ultra.Width, 1280);
  // The width was overridden to 1280, yet the height and frame rate still come from the profile,
  // so the merge works field by field and does not keep the profile's aspect.
  EXPECT_EQ(ultra.Height, 1080);
  EXPECT_EQ(ultra.Fps, (Rational{60, 1}));
  EXPECT_EQ(ultra.Inputs, 8);
  EXPECT_EQ(ultra.PreviewDivisor, 1);
  EXPECT_FALSE(Read({"--profile", "nosuch"}).Profile);
}

TEST(ProgramOptionsTest, ValuesAreTheNextArgumentWhateverItLooksLike) {
  // "--warp" is taken as the value of "--title1" and also sets the warp switch, while "--title2"
  // has nothing after it.
  const ProgramOptions o = Read({"--title1", "--warp", "--title2"});
  EXPECT_EQ(o.Title1, "--warp");
  EXPECT_TRUE(o.Warp);       // the switch counts wherever it occurs
  EXPECT_FALSE(o.Title2);    // last argument: no value
  EXPECT_EQ(Read({"--width", "640", "--width", "abc"}).Width, 640);  // first occurrence only
  // A stray word and an unknown option are ignored without error, and the height value is trimmed
  // and its leading plus accepted.
  EXPECT_EQ(Read({"stray", "--unknown", "1", "--height", " +480 "}).Height, 480);
}

TEST(ProgramOptionsTest, TheTokenValueIsHiddenInTheProcessArguments) {
  std::vector<std::string> args{"BrenicEngine", "--port", "--token", "--token", "secret-0123456789", "--token", "2nd"};
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  const int argc = static_cast<int>(argv.size());
  // Exactly the value the reader took (the first exact "--token" is the port's value, yet it is
  // also the token option's first occurrence: its value is the next "--token").
  const auto before = CommandLine(argc, argv.data()).Value("--token");
  // Overwrites, keeping its length, the argument the reader took as the token value: here that is
  // the second "--token", which becomes seven x's while "secret-0123456789" stays as it was.
  HideOptionValue(argc, argv.data(), "--token");
  EXPECT_EQ(before, "--token");
  EXPECT_EQ(args, (std::vector<std::string>{"BrenicEngine", "--port", "--token", "xxxxxxx", "secret-0123456789",
                                            "--token", "2nd"}));
  std::vector<std::string> plain{"BrenicEngine", "--token", "secret-0123456789"};
  std::vector<char*> plain_argv{plain[0].data(), plain[1].data(), plain[2].data()};
  HideOptionValue(3, plain_argv.data(), "--token");
  HideOptionValue(3, plain_argv.data(), "--token-file");  // absent: nothing
  // The value's 17 characters become 17 x's, and the option name itself is left alone.
  EXPECT_EQ(plain[2], std::string(17, 'x'));
  EXPECT_EQ(plain[1], "--token");
}

TEST(ProgramOptionsTest, AcceptedNumbers) {
  struct Case {
    std::vector<std::string> args;
    std::function<bool(const ProgramOptions&)> check;
    const char* what;
  };
  // For example, "29.97" becomes 30000/1001; in "1,20" the comma is dropped, giving 120; a
  // negative input count is accepted; "no" leaves the replay on because only "0" disables it; a
  // bitrate without --record-to stays unset; and 16 umlauts pass the 16-character token minimum
  // although they take 32 bytes, so the length counts code points.
  const Case cases[] = {
      {{"--fps", "29.97"}, [](auto& o) { return o.Fps == Rational{30000, 1001}; }, "29.97 -> 30000/1001"},
      {{"--fps", " 2.5e1 "}, [](auto& o) { return o.Fps == Rational{25, 1}; }, "exponent and spaces"},
      {{"--fps", "1,20"}, [](auto& o) { return o.Fps == Rational{120, 1}; }, "group separator"},
      {{"--width", "128", "--height", "96"}, [](auto& o) { return o.Width == 128 && o.Height == 96; }, "smallest"},
      {{"--width", "4096", "--height", "2304"}, [](auto& o) { return o.Width == 4096 && o.Height == 2304; }, "largest"},
      {{"--inputs", "-3"}, [](auto& o) { return o.Inputs == -3; }, "negative count means none"},
      {{"--slots", "16", "--media", "0"}, [](auto& o) { return o.Slots == 16 && o.Media == 0; }, "counts"},
      {{"--port", "65535"}, [](auto& o) { return o.Port == 65535; }, "port"},
      {{"--seconds", "-5"}, [](auto& o) { return o.Seconds == -5; }, "seconds"},
      {{"--seconds", "2147483647"}, [](auto& o) { return o.Seconds == 2147483647; }, "seconds max"},
      {{"--webcam", "0"}, [](auto& o) { return o.Webcam == 0; }, "webcam"},
      {{"--replay", "no", "--stinger", "0"}, [](auto& o) { return o.Replay && !o.Stinger; }, "only 0 disables"},
      {{"--rec-bitrate", "1"}, [](auto& o) { return !o.RecBitrateKbps; }, "bitrate without a recording"},
      {{"--record-to", "x.mp4", "--rec-bitrate", "8000", "--rec-fragmented", "0", "--rec-software"},
       [](auto& o) { return o.RecBitrateKbps == 8000 && !o.RecFragmented && o.RecSoftware; }, "recording"},
      {{"--token", "0123456789abcdef"}, [](auto& o) { return o.Token == "0123456789abcdef"; }, "token"},
      {{"--token", "äöüäöüäöüäöüäöüä"}, [](auto& o) { return o.Token.has_value(); }, "16 code points"},
  };
  // ASSERT_NO_THROW stops at the first throwing case, and c.what names which one it was.
  for (const auto& c : cases) {
    ProgramOptions o;
    ASSERT_NO_THROW(o = Read(c.args)) << c.what;
    EXPECT_TRUE(c.check(o)) << c.what;
  }
}

TEST(ProgramOptionsTest, BadValuesNameTheOptionAndTheValue) {
  // Values that cannot be parsed are quoted raw, while range errors print the parsed number:
  // "29,97" loses its comma and is reported as 2997. A newline in a value is printed escaped, so
  // the message stays on one line.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--width", "1920.5"}, R"(--width "1920.5" is not an integer)"},
      {{"--width", "abc"}, R"(--width "abc" is not an integer)"},
      {{"--width", "1 2"}, R"(--width "1 2" is not an integer)"},
      {{"--width", "+-2"}, R"(--width "+-2" is not an integer)"},
      {{"--height", "2147483648"}, R"(--height "2147483648" is not a 32-bit integer)"},
      {{"--width", "1281"}, "--width 1281 is not even"},
      {{"--width", "126"}, "--width 126 is out of range (128..4096)"},
      {{"--height", "2306"}, "--height 2306 is out of range (96..2304)"},
      {{"--fps", "29,97"}, "--fps 2997 is out of range (1..120)"},
      {{"--fps", "0.5"}, "--fps 0.5 is out of range (1..120)"},
      {{"--fps", "-30"}, "--fps -30 is out of range (1..120)"},
      {{"--fps", "nan"}, R"(--fps "nan" is not a number)"},
      {{"--fps", "Infinity"}, R"(--fps "Infinity" is not a number)"},
      {{"--fps", "30fps"}, R"(--fps "30fps" is not a number)"},
      {{"--inputs", "17"}, "--inputs 17 is out of range (at most 16)"},
      {{"--slots", "17"}, "--slots 17 is out of range (at most 16)"},
      {{"--media", "99"}, "--media 99 is out of range (at most 16)"},
      {{"--port", "70000"}, "--port 70000 is out of range (0..65535)"},
      {{"--port", "-1"}, "--port -1 is out of range (0..65535)"},
      {{"--webcam", "-1"}, "--webcam -1 is out of range (0..2147483647)"},
      {{"--seconds", "ten"}, R"(--seconds "ten" is not an integer)"},
      {{"--token", "short"}, "--token: the token is shorter than 16 characters"},
      {{"--record-to", "x.mp4", "--rec-bitrate", "100"}, "--rec-bitrate 100: bitrate must be 250..100000 kbps"},
      {{"--width", "a\nb"}, R"(--width "a\nb" is not an integer)"},  // one line whatever the value
      // The first bad option in reading order is the one reported.
      {{"--port", "x", "--width", "y"}, R"(--width "y" is not an integer)"},
  };
  // On a mismatch, the first option and its value identify the case.
  for (const auto& [args, text] : cases) EXPECT_EQ(ErrorOf(args), text) << args[0] << " " << args[1];
}

TEST(ProgramOptionsTest, EveryAcceptedCanvasPassesTheEncoderValidation) {
  // Covers both range ends, a non-integer rate (59.94 becomes 60000/1001), and the smallest even
  // sizes above the minimum with a rate just under the maximum.
  for (const auto& [w, h, fps] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"128", "96", "1"}, {"4096", "2304", "120"}, {"1920", "1080", "59.94"}, {"130", "98", "119.99"}}) {
    const ProgramOptions o = Read({"--width", w, "--height", h, "--fps", fps});
    output::VideoEncoderSettings settings;
    settings.Width = o.Width;
    settings.Height = o.Height;
    settings.FpsNum = o.Fps.Num;
    settings.FpsDen = o.Fps.Den;
    // A false result from Validate is the pass asserted here: no canvas the reader accepts may be
    // refused later by the encoder.
    EXPECT_FALSE(settings.Validate()) << w << "x" << h << "@" << fps;
  }
}

TEST(ProgramOptionsTest, TokenFile) {
  TempFolder folder;
  const std::string token = "tok-0123456789abcdef";
  // A byte-order mark and surrounding white space are dropped; the file replaces "--token".
  const std::string with_bom = folder.Write("bom", "\xEF\xBB\xBF  " + token + "\r\n");
  // The file's token, with the byte-order mark, spaces and CRLF stripped, wins over the value
  // given with "--token".
  EXPECT_EQ(Read({"--token", "given-by-option-123", "--token-file", with_bom}).Token, token);

  const std::string missing = folder.Path() + "/missing";
  // The system's error text follows the path.
  EXPECT_EQ(ErrorOf({"--token-file", missing}), "--token-file " + missing + ": No such file or directory");
  EXPECT_EQ(ErrorOf({"--token-file", folder.Write("blank", " \n\t ")}),
            "--token-file " + folder.Path() + "/blank: the file holds no token");
  EXPECT_EQ(ErrorOf({"--token-file", folder.Write("short", "abc\n")}),
            "--token-file " + folder.Path() + "/short: the token is shorter than 16 characters");
  // 65537 bytes is one over the limit, while exactly 65536 bytes is accepted on the next line, so
  // the limit is inclusive.
  EXPECT_EQ(ErrorOf({"--token-file", folder.Write("huge", std::string(65537, 'a'))}),
            "--token-file " + folder.Path() + "/huge: larger than 65536 bytes");
  EXPECT_EQ(Read({"--token-file", folder.Write("max", std::string(65536, 'a'))}).Token->size(), 65536u);
  EXPECT_EQ(ErrorOf({"--token-file", folder.Path()}), "--token-file " + folder.Path() + ": Is a directory");

  // A pipe works (a launcher's process substitution).
  int fds[2];
  // The token is far smaller than a pipe buffer, so the write cannot block; closing the write end
  // first lets the reader see end-of-file.
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::write(fds[1], token.data(), token.size()), static_cast<ssize_t>(token.size()));
  ::close(fds[1]);
  // The pipe is opened by path through /proc/self/fd, as a Linux launcher's process substitution
  // would pass it.
  EXPECT_EQ(Read({"--token-file", "/proc/self/fd/" + std::to_string(fds[0])}).Token, token);
  ::close(fds[0]);
}

TEST(ProgramOptionsTest, RecordToNeedsAFolderAndFfmpeg) {
  TempFolder folder;
  // The missing parent folder is named in the message along with the full path.
  EXPECT_EQ(RecordToProblem(folder.Path() + "/nope/r.mp4"),
            "--record-to " + folder.Path() + "/nope/r.mp4: no such folder " + folder.Path() + "/nope");
  // A trailing slash or an empty string leaves no file name, which gives a different message from
  // a missing folder.
  EXPECT_EQ(RecordToProblem(folder.Path() + "/"), "--record-to " + folder.Path() + "/: not a file path");
  EXPECT_EQ(RecordToProblem(""), "--record-to : not a file path");

  // PATH and BRENIC_FFMPEG are saved so the lookup can be starved and the environment restored for
  // later tests.
  const char* saved_path = ::getenv("PATH");
  const std::string path_before = saved_path ? saved_path : "";
  const char* saved_ffmpeg = ::getenv("BRENIC_FFMPEG");
  const std::string ffmpeg_before = saved_ffmpeg ? saved_ffmpeg : "";
  ::setenv("PATH", folder.Path().c_str(), 1);
  ::unsetenv("BRENIC_FFMPEG");
  const auto without = RecordToProblem(folder.Path() + "/r.mp4");
  ::setenv("PATH", path_before.c_str(), 1);
  if (saved_ffmpeg) ::setenv("BRENIC_FFMPEG", ffmpeg_before.c_str(), 1);
  EXPECT_EQ(without, "ffmpeg not found (set BRENIC_FFMPEG or install ffmpeg)");
  EXPECT_EQ(RecordToProblem(folder.Path() + "/r.mp4"), std::nullopt);  // Debian's ffmpeg on PATH
}

}  // namespace
}  // namespace brenic::engine::host
