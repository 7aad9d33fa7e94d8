/*
 * Tests VcamSection, the per-user shared-memory object that carries a header and frame slots
 * between the camera module and the engine. The module side calls Create, which makes, adopts or
 * repairs the object, and the engine side calls Open, which only accepts a finished one. Tests
 * either let Create make the object or use Plant to leave the size, mode and header bytes another
 * writer might have left. They then check which side opens, repairs or refuses the object, and
 * with which status. A step callback on Create lets a test run Open between the module's steps.
 */
#include "output/vcam/vcam_section.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <vector>

#include "output/vcam/tests/vcam_test_util.h"
#include "output/vcam/vcam_beat.h"

namespace brenic::vcam {
namespace {

using testing::Plant;
using testing::ScopedName;

// Holds only the fields Open checks: magic, version, slot size and requested rate. Every other
// field is zero, and cases edit one field to make the header invalid.
VcamHeader ValidHeader() {
  VcamHeader header{};
  header.Magic = kMagic;
  header.Version = kVersion;
  header.SlotBytes = kSlotBytes;
  header.RequestedFps = kCameraFps;
  return header;
}

TEST(VcamSectionTest, NameIsPerUser) { EXPECT_EQ(VcamSectionName(1000), "/BrenicLiveVCam-1000"); }

// The first 80 bytes are compared against a fixed image and the rest of the header must be zero,
// so any change to field order, width or default shows here.
TEST(VcamSectionTest, AFreshHeaderHasTheseBytes) {
  ScopedName name;
  auto created = VcamSection::Create(name);
  ASSERT_EQ(created.Status, VcamOpenStatus::Opened) << created.Message;
  const auto* bytes = reinterpret_cast<const uint8_t*>(&created.Section.Header());
  const std::vector<uint8_t> head(bytes, bytes + 80);
  std::vector<uint8_t> want(80, 0);
  const uint8_t fields[] = {'K', 'T', 'R', 'M', 1, 0, 0, 0, 0x00, 0x76, 0x2F, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0x1E};
  std::memcpy(want.data(), fields, sizeof fields);
  EXPECT_EQ(head, want);
  // An ASSERT inside the loop stops at the first nonzero byte and reports its offset.
  for (std::size_t i = 80; i < kHeaderBytes; ++i) ASSERT_EQ(bytes[i], 0) << i;

  struct stat st {};
  const int fd = ::shm_open(name.Get().c_str(), O_RDONLY, 0);
  ASSERT_EQ(::fstat(fd, &st), 0);
  ::close(fd);
  // The object must be private to this user, exactly the section size, and owned by the effective
  // uid.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, static_cast<off_t>(kSectionBytes));
  EXPECT_EQ(st.st_uid, ::geteuid());
}

TEST(VcamSectionTest, TheMagicShowsOnlyOnceTheRestIsWritten) {
  ScopedName name;
  // What an older layout left behind: the magic, but version 2 and a request.
  VcamHeader old = ValidHeader();
  old.Version = 2;
  old.RequestedWidth = 640;
  old.ProducerBeat = 99;
  ASSERT_TRUE(Plant(name, kSectionBytes, 0600, &old, sizeof old));
  std::vector<VcamCreateStep> steps;
  // The engine's Open runs after every step. It is refused after Mapped (old version), after
  // HeaderCleared (no magic) and after FieldsWritten (magic still absent), and accepted only after
  // Published. So the magic must be written last, after everything else.
  auto created = VcamSection::Create(name, [&](VcamCreateStep step) {
    steps.push_back(step);
    auto engine = VcamSection::Open(name);
    if (step == VcamCreateStep::Published) {
      EXPECT_EQ(engine.Status, VcamOpenStatus::Opened) << engine.Message;
    } else {
      EXPECT_EQ(engine.Status, VcamOpenStatus::Refused) << static_cast<int>(step);
    }
  });
  ASSERT_EQ(created.Status, VcamOpenStatus::Opened) << created.Message;
  const std::vector<VcamCreateStep> want{VcamCreateStep::Mapped, VcamCreateStep::HeaderCleared,
                                         VcamCreateStep::FieldsWritten, VcamCreateStep::Published};
  EXPECT_EQ(steps, want);
  // The old request and beat are gone, because an object of another version is rebuilt rather than
  // kept.
  VcamHeader& header = created.Section.Header();
  EXPECT_EQ(header.Version, kVersion);
  EXPECT_EQ(header.RequestedWidth, 0u);
  EXPECT_EQ(header.ProducerBeat, 0);
}

TEST(VcamSectionTest, TheModuleKeepsAValidHeaderAndItsSlots) {
  ScopedName name;
  auto first = VcamSection::Create(name);
  ASSERT_EQ(first.Status, VcamOpenStatus::Opened) << first.Message;
  first.Section.Header().LatestSlot = 1;
  first.Section.Header().RequestedWidth = 1280;
  first.Section.Slot(1)[0] = 0xAB;
  // A second Create on a valid object keeps the header fields and the slot contents, so restarting
  // the module keeps what the engine wrote and the request already made.
  auto again = VcamSection::Create(name);
  ASSERT_EQ(again.Status, VcamOpenStatus::Opened) << again.Message;
  EXPECT_EQ(again.Section.Header().LatestSlot, 1u);
  EXPECT_EQ(again.Section.Header().RequestedWidth, 1280u);
  EXPECT_EQ(again.Section.Slot(1)[0], 0xAB);
}

TEST(VcamSectionTest, TheEngineOpensOnlyWhatTheModuleMadeForThisUser) {
  struct Case {
    const char* what;
    std::size_t size;
    mode_t mode;
    std::function<void(VcamHeader&)> edit;  // of a valid header; null: nothing written
    VcamOpenStatus engine;
    VcamOpenStatus module;  // what the module's Create then says
  };
  const auto keep = [](VcamHeader&) {};
  // Open accepts only a valid header in an object at least the section size. Create repairs every
  // bad header or size, but refuses a wrong mode.
  const Case cases[] = {
      {"valid", kSectionBytes, 0600, keep, VcamOpenStatus::Opened, VcamOpenStatus::Opened},
      {"larger", kSectionBytes + 4096, 0600, keep, VcamOpenStatus::Opened,
       VcamOpenStatus::Opened},
      {"no magic yet", kSectionBytes, 0600, [](VcamHeader& h) { h.Magic = 0; }, VcamOpenStatus::Refused,
       VcamOpenStatus::Opened},
      {"version 2", kSectionBytes, 0600, [](VcamHeader& h) { h.Version = 2; }, VcamOpenStatus::Refused,
       VcamOpenStatus::Opened},
      {"slot size 3,110,401", kSectionBytes, 0600, [](VcamHeader& h) { h.SlotBytes = kSlotBytes + 1; },
       VcamOpenStatus::Refused, VcamOpenStatus::Opened},
      {"size 4096", 4096, 0600, keep, VcamOpenStatus::Refused, VcamOpenStatus::Opened},
      {"empty", 0, 0600, nullptr, VcamOpenStatus::Refused, VcamOpenStatus::Opened},
      {"mode 0644", kSectionBytes, 0644, keep, VcamOpenStatus::Refused,
       VcamOpenStatus::Refused},
      {"mode 0660", kSectionBytes, 0660, keep, VcamOpenStatus::Refused,
       VcamOpenStatus::Refused},
  };
  for (const Case& c : cases) {
    ScopedName name;
    VcamHeader planted = ValidHeader();
    if (c.edit) c.edit(planted);
    // A header is written only when the case edits one and the object can hold it. Otherwise the
    // object stays zero-filled or empty.
    ASSERT_TRUE(Plant(name, c.size, c.mode, c.edit && c.size >= sizeof planted ? &planted : nullptr,
                      c.edit && c.size >= sizeof planted ? sizeof planted : 0))
        << c.what;
    auto engine = VcamSection::Open(name);
    EXPECT_EQ(engine.Status, c.engine) << c.what << ": " << engine.Message;
    // A Section converts to true only when the open succeeded.
    EXPECT_EQ(static_cast<bool>(engine.Section), c.engine == VcamOpenStatus::Opened) << c.what;
    auto module = VcamSection::Create(name);
    EXPECT_EQ(module.Status, c.module) << c.what << ": " << module.Message;
    if (module.Status == VcamOpenStatus::Opened) {
      // Repaired or re-made: now the engine takes it.
      EXPECT_EQ(VcamSection::Open(name).Status, VcamOpenStatus::Opened) << c.what;
    }
  }
}

TEST(VcamSectionTest, AMissingObjectIsSilentAndAFreshOneLeavesTheEngineIdle) {
  ScopedName name;
  auto missing = VcamSection::Open(name);
  // Missing carries no message, so a caller can wait for the module quietly.
  EXPECT_EQ(missing.Status, VcamOpenStatus::Missing);
  EXPECT_EQ(missing.Message, "");
  auto module = VcamSection::Create(name);
  ASSERT_EQ(module.Status, VcamOpenStatus::Opened) << module.Message;
  auto engine = VcamSection::Open(name);
  ASSERT_EQ(engine.Status, VcamOpenStatus::Opened) << engine.Message;
  EXPECT_EQ(engine.Section.Name(), name.Get());
  // A fresh object has zero beats, so the engine sees no consumer and stays idle.
  EXPECT_EQ(engine.Section.Header().ConsumerBeat, 0);
  EXPECT_EQ(engine.Section.Header().ProducerBeat, 0);
  EXPECT_FALSE(VcamBeat::ConsumerFresh(engine.Section.Header()));
  // The module's beat, written through its own mapping, is seen through the engine's separate
  // mapping of the same object.
  VcamBeat::Consumer(module.Section.Header(), 1280, 720);
  EXPECT_TRUE(VcamBeat::ConsumerFresh(engine.Section.Header()));
}

TEST(VcamSectionTest, ARemovedAndRemadeObjectIsSeenAndOpenedAgain) {
  ScopedName name;
  auto module = VcamSection::Create(name);
  auto engine = VcamSection::Open(name);
  ASSERT_EQ(engine.Status, VcamOpenStatus::Opened) << engine.Message;
  EXPECT_FALSE(engine.Section.Unlinked());
  ASSERT_TRUE(VcamSection::Remove(name));
  // Remove succeeds once and then reports false, because the name is already gone.
  EXPECT_FALSE(VcamSection::Remove(name));
  auto remade = VcamSection::Create(name);
  ASSERT_EQ(remade.Status, VcamOpenStatus::Opened) << remade.Message;
  remade.Section.Header().RequestedWidth = 640;
  // The request is written into the new object before the check. The old mapping still reports
  // itself unlinked, which is how the engine learns to reopen.
  EXPECT_TRUE(engine.Section.Unlinked());
  engine.Section = VcamSection::Open(name).Section;
  ASSERT_TRUE(engine.Section);
  EXPECT_FALSE(engine.Section.Unlinked());
  EXPECT_EQ(engine.Section.Header().RequestedWidth, 640u);
}

// Root only: objects of another user, and a user who may not open the object.
TEST(VcamSectionTest, AnotherUsersObjectIsNeverAdopted) {
  // Changing an object's owner to another user and switching users in the child both need root.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make objects of another user";
  constexpr uid_t kNobody = 65534;
  ScopedName name;
  const VcamHeader planted = ValidHeader();
  ASSERT_TRUE(Plant(name, kSectionBytes, 0600, &planted, sizeof planted));
  // The owner is changed after planting, so ownership is the only thing wrong with the object.
  const int fd = ::shm_open(name.Get().c_str(), O_RDWR, 0);
  ASSERT_EQ(::fchown(fd, kNobody, kNobody), 0);
  ::close(fd);
  EXPECT_EQ(VcamSection::Open(name).Status, VcamOpenStatus::Refused);
  auto module = VcamSection::Create(name);
  EXPECT_EQ(module.Status, VcamOpenStatus::Refused) << module.Message;
  EXPECT_EQ(module.Message, "owned by another user");

  // This user's private object, seen by another user: the open itself is refused.
  ScopedName mine;
  ASSERT_EQ(VcamSection::Create(mine).Status, VcamOpenStatus::Opened);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group is dropped before the user, because after setresuid the process could no longer
    // change its group. Exit code 2 means the child could not drop privileges, 1 means the wrong
    // status, and 0 means NoAccess with a message.
    if (::setresgid(kNobody, kNobody, kNobody) != 0 || ::setresuid(kNobody, kNobody, kNobody) != 0) ::_exit(2);
    auto other = VcamSection::Open(mine);
    ::_exit(other.Status == VcamOpenStatus::NoAccess && !other.Message.empty() ? 0 : 1);
  }
  int status = 0;
  // The parent only sees the child's result through its exit status.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace brenic::vcam
