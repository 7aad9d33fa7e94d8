/*
 * Table-driven tests of RecordingPaths that check absolute paths and names, join a name onto a
 * folder, and derive each part's file name and ffmpeg target. They also find a free part number
 * and measure, inspect, remove and locate part files in a temporary folder. A segmented part is a
 * pattern with digits in place of %03d, matched by its literal text rather than as a glob.
 */
#include "output/destinations/recording_paths.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "output/destinations/output_error.h"
#include "output/encoder/tests/temp_dir.h"

namespace brenic::engine::output::ffmpeg {
namespace {

// PathError returns nullopt for an accepted path, or else a message prefixed with the given field
// name. Only a leading slash counts as absolute, so "file:" and URL forms are refused, and "...x"
// is an ordinary part, not a . or .. part.
TEST(RecordingPathsTest, FolderAndFileBaseRule) {
  struct Case {
    std::string path;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"/r/x", std::nullopt},
      {"/r/50% #1", std::nullopt},
      {"/r/a:b?c", std::nullopt},  // literal behind "file:"
      {"/", std::nullopt},
      {"/r/...x", std::nullopt},
      {"", "file must be an absolute path"},
      {"rel/x", "file must be an absolute path"},
      {"-y", "file must be an absolute path"},
      {"tcp://h:1/x", "file must be an absolute path"},
      {"rtmp://h/app/key", "file must be an absolute path"},
      {"pipe:1", "file must be an absolute path"},
      {"file:/r/x", "file must be an absolute path"},
      {"/r/../x", "file must not contain . or .. parts"},
      {"/r/./x", "file must not contain . or .. parts"},
      {"/r/..", "file must not contain . or .. parts"},
      {std::string("/r/a\0b", 6), "file must not contain control characters"},
      {"/r/a\nb", "file must not contain control characters"},
      {"/r/a\x7f", "file must not contain control characters"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RecordingPaths::PathError("file", c.path), c.error) << c.path;
  }
}

// Combine throws OutputError of kind Argument with the exact message on refusal. A rooted name
// replaces the folder entirely, and the folder is then not checked, as the "rel" case shows.
// Otherwise the folder must itself be absolute and free of . or .. parts.
TEST(RecordingPathsTest, NamesCombineInsideTheFolderOrReplaceIt) {
  struct Case {
    std::string folder, name, result;  // result empty: refused
    std::string error;
  };
  const Case cases[] = {
      {"/rec", "show", "/rec/show", ""},
      {"/rec/", "show", "/rec/show", ""},
      {"/rec", "-y", "/rec/-y", ""},              // a file, never an option (reaches ffmpeg as file:)
      {"/rec", "rtmp://h/a", "/rec/rtmp://h/a", ""},  // a folder "rtmp:" below /rec, not an address
      {"/rec", "file:", "/rec/file:", ""},
      {"/rec", "day 1/cam", "/rec/day 1/cam", ""},
      {"/rec", "/elsewhere/show", "/elsewhere/show", ""},  // rooted: the client picks the folder
      {"rel", "/abs/show", "/abs/show", ""},
      {"/rec", "../x", "", "name must not contain . or .. parts"},
      {"/rec", "a/../../x", "", "name must not contain . or .. parts"},
      {"/rec", "/abs/../x", "", "name must not contain . or .. parts"},
      {"/rec", "..", "", "name must not contain . or .. parts"},
      {"/rec", "", "", "name must not be empty"},
      {"/rec", std::string(81, 'n'), "", "name must be at most 80 bytes"},
      {"/rec", "a\tb", "", "name must not contain control characters"},
      {"rec", "show", "", "dir must be an absolute path"},
      {"/rec/../etc", "show", "", "dir must not contain . or .. parts"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder + " + " + c.name);
    // An empty error marks a case that must succeed and yield result.
    if (c.error.empty()) {
      EXPECT_EQ(RecordingPaths::Combine(c.folder, c.name), c.result);
      continue;
    }
    try {
      RecordingPaths::Combine(c.folder, c.name);
      ADD_FAILURE() << "accepted";
    } catch (const OutputError& e) {
      EXPECT_EQ(e.GetKind(), OutputError::Kind::Argument);
      EXPECT_EQ(e.what(), c.error);
    }
  }
  // The length limit is inclusive: 80 bytes pass where 81 were refused above.
  EXPECT_EQ(RecordingPaths::Combine("/rec", std::string(80, 'n')), "/rec/" + std::string(80, 'n'));
}

// PathFor appends "-p" with the part plus one for parts after the first, then "-%03d" when
// segmented, then the container's extension. A container extension such as .MP4 or .mkv is dropped
// first, while an unrelated one like .mp3 stays.
TEST(RecordingPathsTest, PartPathsAndWhatFfmpegIsGiven) {
  struct Case {
    std::string base, container;
    int segment_minutes, part;
    std::string path, target;
  };
  // FfmpegTarget prefixes "file:" and, only when segmented, doubles each literal % so the segment
  // pattern reads it as text while its own %03d stays. For example, "/r/50%" with 5-minute
  // segments becomes "file:/r/50%%-%03d.mp4", and "a%%b" becomes "a%%%%b".
  const Case cases[] = {
      {"/r/a", "mp4", 0, 0, "/r/a.mp4", "file:/r/a.mp4"},
      {"/r/a", "mp4", 0, 1, "/r/a-p2.mp4", "file:/r/a-p2.mp4"},
      {"/r/a.MP4", "mkv", 0, 0, "/r/a.mkv", "file:/r/a.mkv"},
      {"/r/a.mov.mkv", "mov", 0, 2, "/r/a.mov-p3.mov", "file:/r/a.mov-p3.mov"},  // one extension only
      {"/r/a.mp3", "mp4", 0, 0, "/r/a.mp3.mp4", "file:/r/a.mp3.mp4"},
      {"/r/a", "mp4", 5, 0, "/r/a-%03d.mp4", "file:/r/a-%03d.mp4"},
      {"/r/a", "mkv", 5, 1, "/r/a-p2-%03d.mkv", "file:/r/a-p2-%03d.mkv"},
      {"/r/50% #1", "mp4", 0, 0, "/r/50% #1.mp4", "file:/r/50% #1.mp4"},
      {"/r/50%", "mp4", 5, 0, "/r/50%-%03d.mp4", "file:/r/50%%-%03d.mp4"},
      {"/r/a%%b", "mov", 1, 1, "/r/a%%b-p2-%03d.mov", "file:/r/a%%%%b-p2-%03d.mov"},
  };
  for (const auto& c : cases) {
    OutputSpec spec;
    spec.FileBase = c.base;
    spec.Container = c.container;
    spec.SegmentMinutes = c.segment_minutes;
    EXPECT_EQ(RecordingPaths::PathFor(spec, c.part), c.path) << c.base;
    EXPECT_EQ(RecordingPaths::FfmpegTarget(spec, c.part), c.target) << c.base;
  }
}

// FreePart returns the first part number, at or above the given one, whose path no entry takes.
// With show.mp4, show-p2 and show-p4 present, parts 0, 1 and 3 are taken, so starting at 0 yields
// 2 and starting at 3 yields 4.
TEST(RecordingPathsTest, FreePartSkipsEveryExistingFileOrSegment) {
  TempDir dir;
  OutputSpec single;
  single.FileBase = dir / "show";
  EXPECT_EQ(RecordingPaths::FreePart(single, 0), 0);
  dir.Write("show.mp4", "x");
  dir.Write("show-p2.mp4", "x");
  dir.Write("show-p4.mp4", "x");
  EXPECT_EQ(RecordingPaths::FreePart(single, 0), 2);
  EXPECT_EQ(RecordingPaths::FreePart(single, 3), 4);
  std::filesystem::create_symlink("/nonexistent", dir / "show-p3.mp4");  // a dangling link counts
  // With the link, parts 2 and 3 are both taken, so starting at 2 also yields 4.
  EXPECT_EQ(RecordingPaths::FreePart(single, 2), 4);

  // With segments, a part is taken when any file fits its pattern with digits in place of %03d;
  // part 4 is the "show-p5-%03d.mp4" pattern.
  OutputSpec segments = single;
  segments.SegmentMinutes = 5;
  dir.Write("show-p5-x.mp4", "x");   // not the pattern's file
  dir.Write("show-p5-.mp4", "x");    // no number
  EXPECT_EQ(RecordingPaths::FreePart(segments, 4), 4);
  dir.Write("show-p5-012.mp4", "x");
  EXPECT_EQ(RecordingPaths::FreePart(segments, 4), 5);
  // show-000.mp4 fills part 0's pattern, so the search moves on to part 1.
  dir.Write("show-000.mp4", "x");
  EXPECT_EQ(RecordingPaths::FreePart(segments, 0), 1);
}

// SizeOnDisk adds up the sizes of files whose names fit the pattern, with brackets and * taken
// literally: 1000 + 24 = 1024, leaving out the x variant and the .mkv file. Unsegmented, the whole
// name, %03d included, is one literal file.
TEST(RecordingPathsTest, SizeOnDiskMatchesTheLiteralTextAroundTheSegmentNumber) {
  TempDir dir;
  dir.Write("a[1]*-000.mp4", std::string(1000, 'x'));
  dir.Write("a[1]*-001.mp4", std::string(24, 'x'));
  dir.Write("a[1]x-002.mp4", std::string(7, 'x'));  // a glob would take it
  dir.Write("a[1]*-003.mkv", std::string(7, 'x'));
  EXPECT_EQ(RecordingPaths::SizeOnDisk(dir / "a[1]*-%03d.mp4", true), 1024);
  dir.Write("plain%03d.mp4", std::string(5, 'x'));
  EXPECT_EQ(RecordingPaths::SizeOnDisk(dir / "plain%03d.mp4", false), 5);
  // A missing file or missing folder gives 0 rather than an error.
  EXPECT_EQ(RecordingPaths::SizeOnDisk(dir / "missing.mp4", false), 0);
  EXPECT_EQ(RecordingPaths::SizeOnDisk(dir / "missing/x-%03d.mp4", true), 0);
}

// Missing is not empty: a part deleted under its remuxer is not one that never got data.
TEST(RecordingPathsTest, WhatAPartHoldsAndTheRemovalOfAnEmptyOne) {
  // Inspect reports Empty only when every matching file is empty; any data makes the part Data,
  // and no match makes it Missing. A folder or a symbolic link reports Data, so RemoveIfEmpty
  // leaves it alone.
  TempDir dir;
  dir.Write("data.mp4", "x");
  dir.Write("empty.mp4", "");
  dir.Write("seg-000.mkv", "");
  dir.Write("seg-001.mkv", "");
  dir.Write("mixed-000.mkv", "");
  dir.Write("mixed-001.mkv", "x");
  dir.Write("other-000.mkv", "x");  // another pattern's file
  std::filesystem::create_directory(dir / "folder.mp4");
  std::filesystem::create_symlink(dir / "data.mp4", dir / "link.mp4");
  struct Case {
    std::string entry;
    bool segmented;
    PartContent content;
  };
  const Case cases[] = {
      {dir / "data.mp4", false, PartContent::Data},
      {dir / "empty.mp4", false, PartContent::Empty},
      {dir / "gone.mp4", false, PartContent::Missing},
      {dir / "gone/show.mp4", false, PartContent::Missing},
      {dir / "folder.mp4", false, PartContent::Data},  // not a file the remuxer made: never removed
      {dir / "link.mp4", false, PartContent::Data},
      {dir / "seg-%03d.mkv", true, PartContent::Empty},
      {dir / "mixed-%03d.mkv", true, PartContent::Data},
      {dir / "none-%03d.mkv", true, PartContent::Missing},
      {dir / "gone/seg-%03d.mkv", true, PartContent::Missing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    EXPECT_EQ(RecordingPaths::Inspect(c.entry, c.segmented), c.content);
    // RemoveIfEmpty returns true exactly for Empty parts. Inspect runs first in each case because
    // the removal changes what a later look would see.
    EXPECT_EQ(RecordingPaths::RemoveIfEmpty(c.entry, c.segmented), c.content == PartContent::Empty);
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "empty.mp4"));
  EXPECT_FALSE(std::filesystem::exists(dir / "seg-000.mkv"));
  EXPECT_FALSE(std::filesystem::exists(dir / "seg-001.mkv"));
  // symlink_status checks the link itself rather than what it points to.
  for (const char* kept : {"data.mp4", "mixed-000.mkv", "mixed-001.mkv", "other-000.mkv", "folder.mp4", "link.mp4"}) {
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(dir / kept))) << kept;
  }
}

// NewestFile returns an unsegmented path unchanged. For segments it returns the match with the
// highest number, or nullopt when none exists.
TEST(RecordingPathsTest, NewestFileIsTheHighestSegmentNumber) {
  TempDir dir;
  EXPECT_EQ(RecordingPaths::NewestFile(dir / "show.mp4", false), dir / "show.mp4");  // whether there or not
  EXPECT_EQ(RecordingPaths::NewestFile(dir / "show-%03d.mp4", true), std::nullopt);
  dir.Write("show-000.mp4", "x");
  EXPECT_EQ(RecordingPaths::NewestFile(dir / "show-%03d.mp4", true), dir / "show-000.mp4");
  dir.Write("show-999.mp4", "x");
  // Numbers are compared as numbers: 1000 beats 999, though it sorts before it as text.
  dir.Write("show-1000.mp4", "x");  // past three digits
  // This does not match: after "show-" the pattern needs digits, and "p2-2000" begins with a
  // letter.
  dir.Write("show-p2-2000.mp4", "x");  // the next part's
  EXPECT_EQ(RecordingPaths::NewestFile(dir / "show-%03d.mp4", true), dir / "show-1000.mp4");
}

// FolderError creates the folder with its parents, then checks that a file can be written there.
// Each failure message names the step that failed and the system's error text.
TEST(RecordingPathsTest, FolderErrorTellsWhyNoFileCanBeMadeThere) {
  TempDir dir;
  const std::string file = dir.Write("a-file", "x");
  struct Case {
    std::string folder;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {dir.Path(), std::nullopt},
      {dir / "new/deeper", std::nullopt},  // made
      {file + "/rec", "cannot create " + file + "/rec: Not a directory"},
      {"/proc/brenic-no-such/rec", "cannot create /proc/brenic-no-such/rec: No such file or directory"},
      {"/proc/self", "cannot write to /proc/self: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    EXPECT_EQ(RecordingPaths::FolderError(c.folder), c.error);
  }
  EXPECT_TRUE(std::filesystem::is_directory(dir / "new/deeper"));
  // The check leaves nothing behind.
  EXPECT_TRUE(std::filesystem::is_empty(dir / "new/deeper"));
  // Only a-file and new may remain at the top level, which shows the check removed whatever it
  // wrote.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.Path())) ++entries;
  EXPECT_EQ(entries, 2u);  // a-file and new
}

}  // namespace
}  // namespace brenic::engine::output::ffmpeg
