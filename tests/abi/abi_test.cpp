// The library as its callers see it: loaded by name, every export bound by
// name, nothing else exported, and the argument widths the callers use.
#include "MacShim.h"

#include <MacPlatform/Control.h>
#include <dlfcn.h>
#include <elf.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

extern "C" int macshimHeaderC11Sizes(void);

namespace {

const std::set<std::string> kExports = {
    "CaptureDisplayStreamCreate",       "CaptureDisplayStreamDestroy",     "CaptureDisplayStreamGetFrame",
    "CaptureDisplayStreamUnlockFrame",  "CaptureDisplayStreamSetParameters",
    "CaptureDisplayRegisterReconfigurationCallback",
    "NativeGetActiveDisplayList",       "NativeDisplayPixelsWide",         "NativeDisplayPixelsHigh",
    "NativeDisplayBoundsLeft",          "NativeDisplayBoundsTop",          "NativeDisplayRotation",
    "NativeMouseWheel",                 "NativeMouseMove",                 "NativeMouseButton",
    "NativeKeyboardButton",             "NativeHasScreenAccess",           "NativeRequestScreenAccess",
    "NativeHasAccessibilityAccess",     "NativeRequestAccessibilityAccess", "NativeVirtualDisplayCreate",
    "NativeVirtualDisplayUpdate",       "NativeVirtualDisplayRemove",      "NativeSetApplicationActivationPolicy",
    "NativeDialogsMessageBox",
};

// Defined symbols of the dynamic symbol table, read from the ELF file.
std::set<std::string> definedDynamicSymbols(const char *path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::set<std::string> names;
  if (bytes.size() < sizeof(Elf64_Ehdr)) return names;
  auto *eh = reinterpret_cast<const Elf64_Ehdr *>(bytes.data());
  if (std::memcmp(eh->e_ident, ELFMAG, SELFMAG) != 0 || eh->e_ident[EI_CLASS] != ELFCLASS64) return names;
  if (eh->e_shoff + size_t(eh->e_shnum) * sizeof(Elf64_Shdr) > bytes.size()) return names;
  auto *sh = reinterpret_cast<const Elf64_Shdr *>(bytes.data() + eh->e_shoff);
  for (int i = 0; i < eh->e_shnum; i++) {
    if (sh[i].sh_type != SHT_DYNSYM || sh[i].sh_link >= eh->e_shnum) continue;
    const Elf64_Shdr &strtab = sh[sh[i].sh_link];
    if (sh[i].sh_offset + sh[i].sh_size > bytes.size() || strtab.sh_offset + strtab.sh_size > bytes.size()) break;
    auto *syms = reinterpret_cast<const Elf64_Sym *>(bytes.data() + sh[i].sh_offset);
    size_t count = sh[i].sh_size / sizeof(Elf64_Sym);
    for (size_t s = 0; s < count; s++) {
      int bind = ELF64_ST_BIND(syms[s].st_info);
      if (syms[s].st_shndx == SHN_UNDEF || (bind != STB_GLOBAL && bind != STB_WEAK)) continue;
      if (syms[s].st_name >= strtab.sh_size) continue;
      names.insert(bytes.data() + strtab.sh_offset + syms[s].st_name);
    }
  }
  return names;
}

class Abi : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { handle_ = dlopen("libMacShim.so", RTLD_NOW | RTLD_LOCAL); }
  template <class Fn>
  Fn bind(const char *name) {
    Fn fn = nullptr;
    void *p = handle_ ? dlsym(handle_, name) : nullptr;
    std::memcpy(&fn, &p, sizeof p);
    return fn;
  }
  static inline void *handle_ = nullptr;
};

TEST_F(Abi, LoadsByNameAndBindsEveryExport) {
  ASSERT_NE(handle_, nullptr) << dlerror();
  for (const auto &name : kExports) EXPECT_NE(dlsym(handle_, name.c_str()), nullptr) << name;
}

TEST_F(Abi, ExportsExactlyTheInterface) {
  std::set<std::string> defined = definedDynamicSymbols(MACSHIM_SO_PATH);
  ASSERT_FALSE(defined.empty()) << "cannot read the dynamic symbols of " << MACSHIM_SO_PATH;
  EXPECT_EQ(defined, kExports);
}

TEST_F(Abi, HeaderCompilesAsC11AndCxx) {
  EXPECT_EQ(macshimHeaderC11Sizes(), int(sizeof(FrameType) + sizeof(FrameSubType) + sizeof(Byte) +
                                         sizeof(CGDirectDisplayID) + sizeof(MessageBoxResult) +
                                         sizeof(CGDisplayStreamRef)));
}

// The callers pass `force` as a 4-byte boolean and point `inputProcessed`
// into a 4-byte boolean: only the lowest byte of the one is read and only the
// first byte of the other is written.
using GetFrameWide = Byte *(*)(int32_t, int32_t, int32_t *, int64_t *, int32_t *, int32_t *, uint32_t *, int32_t);

TEST_F(Abi, CallerArgumentWidths) {
  ASSERT_NE(handle_, nullptr);
  auto listDisplays = bind<uint32_t (*)(CGDirectDisplayID *)>("NativeGetActiveDisplayList");
  auto create = bind<CGDisplayStreamRef (*)(CGDirectDisplayID, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t,
                                            int32_t, int32_t)>("CaptureDisplayStreamCreate");
  auto getFrame = bind<GetFrameWide>("CaptureDisplayStreamGetFrame");
  auto unlock = bind<int (*)(int32_t, Byte *)>("CaptureDisplayStreamUnlockFrame");
  auto destroy = bind<void (*)(int32_t)>("CaptureDisplayStreamDestroy");
  ASSERT_TRUE(listDisplays && create && getFrame && unlock && destroy);

  CGDirectDisplayID ids[30];
  ASSERT_GE(listDisplays(ids), 1u);
  ASSERT_LE(listDisplays(ids), 30u);

  // Raw: inputProcessed writes one byte.
  ASSERT_NE(create(ids[0], 0, 320, 180, kFrameTypeRaw, 0, 50, 0, 0x100 /* low byte 0: no cursor */), nullptr);
  int32_t length = -1, mx = -1, my = -1;
  int64_t pts = -1;
  uint32_t processed = 0xAAAAAAAAu;
  Byte *frame = getFrame(0, kFrameTypeRaw, &length, &pts, &mx, &my, &processed, 0);
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(length, 320 * 4 * 180);
  EXPECT_EQ(processed, 0xAAAAAA01u);
  EXPECT_EQ(unlock(0, frame), 0);
  destroy(0);

  // Encoded: force 0x100 is false, so the next frame is not a key frame.
  ASSERT_NE(create(ids[0], 0, 320, 180, kFrameTypeEncoded, 0, 50, 0, 1), nullptr);
  // Each tick waits (bounded) until the library's output function has
  // stored the output of the frame the tick submitted, so that the next
  // tick's early take finds it however slowly the encoder runs: copied out
  // of its sample, and the sample given back once the function returned.
  namespace control = macplatform::control;
  uint64_t outputs = control::callCount("CMBlockBufferCopyDataBytes");
  auto outputStored = [&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      if (control::callCount("CMBlockBufferCopyDataBytes") > outputs && control::liveObjects("CMSampleBuffer") == 0) {
        outputs = control::callCount("CMBlockBufferCopyDataBytes");
        return true;
      }
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };
  auto tick = [&](int32_t force) {
    std::vector<Byte> out;
    uint32_t p = 0;
    Byte *f = getFrame(0, kFrameTypeEncoded, &length, &pts, &mx, &my, &p, force);
    if (f && length > 0) out.assign(f, f + length);
    unlock(0, f);
    EXPECT_EQ(p & 0xFF, 1u) << "force " << force << ": nothing submitted";
    EXPECT_TRUE(outputStored()) << "force " << force << ": no output";
    return out;
  };
  auto hasIdr = [](const std::vector<Byte> &au) {
    for (size_t i = 0; i + 4 < au.size(); i++)
      if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1 && (au[i + 3] & 0x1F) == 5) return true;
    return false;
  };
  tick(1);                     // submits a key frame
  auto first = tick(0x100);    // takes it; submits with force read as false
  auto second = tick(0);       // takes the frame submitted with 0x100
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  EXPECT_TRUE(hasIdr(first));
  EXPECT_FALSE(hasIdr(second));
  destroy(0);
}

}  // namespace
