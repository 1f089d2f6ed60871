// The library as its callers see it: loaded by name, every export bound by
// name, nothing else exported, and the argument widths the callers use.
#include "MacShim.h"
#include "Wait.h"

#include <MacPlatform/Control.h>
#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

extern "C" int macshimHeaderC11Sizes(void);

namespace {

const std::set<std::string> kExports = {
    "CaptureDisplayStreamCreate",
    "CaptureDisplayStreamDestroy",
    "CaptureDisplayStreamGetFrame",
    "CaptureDisplayStreamUnlockFrame",
    "CaptureDisplayStreamSetParameters",
    "CaptureDisplayRegisterReconfigurationCallback",
    "NativeGetActiveDisplayList",
    "NativeDisplayPixelsWide",
    "NativeDisplayPixelsHigh",
    "NativeDisplayBoundsLeft",
    "NativeDisplayBoundsTop",
    "NativeDisplayRotation",
    "NativeMouseWheel",
    "NativeMouseMove",
    "NativeMouseButton",
    "NativeKeyboardButton",
    "NativeHasScreenAccess",
    "NativeRequestScreenAccess",
    "NativeHasAccessibilityAccess",
    "NativeRequestAccessibilityAccess",
    "NativeVirtualDisplayCreate",
    "NativeVirtualDisplayUpdate",
    "NativeVirtualDisplayRemove",
    "NativeSetApplicationActivationPolicy",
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

// The platform layer exports the framework names, its control API and the
// internals its own unit tests call (exports.map); a standard-library
// instantiation or a stray internal there is a fault.
TEST(PlatformExports, OnlyTheFrameworksTheControlApiAndTheInternalsUnderTest) {
  std::set<std::string> defined = definedDynamicSymbols(MACPLATFORM_SO_PATH);
  ASSERT_FALSE(defined.empty()) << "cannot read the dynamic symbols of " << MACPLATFORM_SO_PATH;
  // A function or member by its name, followed by its parameters.
  const std::string member = R"(::(~?\w+|operator\W+)(\[abi:cxx11\])?\(.*)";
  const std::regex intended(
      "(AX|CF|CG|CM|CV|IOSurface|VT|kCF|kCG|kCM|kCV|kVT|dispatch_|_dispatch_|mach_|semaphore_)\\w*"
      "|__CFStringMakeConstantString|clock_gettime_nsec_np"
      "|(CGDisplayStreamCreateWithDispatchQueue|dispatch_async|NSApplicationCurrent)\\(.*"
      "|(CG|NS)[A-Za-z]+" +
      member + "|macplatform::(control|x11|x11::[A-Z]\\w*)" + member +
      "|macplatform::(EventRecord|Object|Surface|WindowServer|ChangeMap|bt709|RateControl)" + member +
      "|macplatform::(injectedFailure|injectableCall|registerResetHook)\\(.*"
      "|typeinfo for macplatform::(Object|Surface)");
  // A template instantiation's name starts with its return type.
  const std::regex standard("([^(]* )?(std|__gnu_cxx)::.*|[\\w ]+ for (std|__gnu_cxx)::.*");
  std::vector<std::string> stray, fromStd;
  for (const auto &name : defined) {
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> plain(abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status),
                                                      &std::free);
    const std::string readable = status == 0 && plain ? plain.get() : name;
    if (std::regex_match(readable, standard))
      fromStd.push_back(readable);
    else if (!std::regex_match(readable, intended))
      stray.push_back(readable);
  }
  EXPECT_EQ(fromStd, std::vector<std::string>{}) << "standard-library instantiations exported";
  EXPECT_EQ(stray, std::vector<std::string>{}) << "exported beyond exports.map's intent";
  // The names the library and the tests bind are there.
  for (const char *name : {"CGDisplayStreamStart", "VTCompressionSessionCreate", "IOSurfaceLock",
                           "dispatch_queue_create", "_ZN11macplatform7control5resetEv"})
    EXPECT_EQ(defined.count(name), 1u) << name;
}

TEST_F(Abi, HeaderCompilesAsC11AndCxx) {
  EXPECT_EQ(macshimHeaderC11Sizes(),
            int(sizeof(FrameType) + sizeof(FrameSubType) + sizeof(Byte) + sizeof(CGDirectDisplayID) +
                sizeof(MessageBoxResult) + sizeof(CGDisplayStreamRef)));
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
    const bool stored = macshim_test::eventually(
        [&] {
          return control::callCount("CMBlockBufferCopyDataBytes") > outputs &&
                 control::liveObjects("CMSampleBuffer") == 0;
        },
        std::chrono::seconds(60));
    outputs = control::callCount("CMBlockBufferCopyDataBytes");
    return stored;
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
  // A tick's own final take may already hold its frame's output, so the
  // hand-outs are joined and cut into access units (a slice whose first
  // macroblock is 0 starts one) before the two frames are told apart.
  auto accessUnits = [](const std::vector<Byte> &all) {
    std::vector<std::vector<int>> units;  // the NAL types of each unit
    for (size_t i = 0; i + 4 < all.size(); i++) {
      if (all[i] != 0 || all[i + 1] != 0 || all[i + 2] != 1) continue;
      int type = all[i + 3] & 0x1F;
      bool slice = type == 1 || type == 5;
      bool firstMb = i + 4 < all.size() && (all[i + 4] & 0x80) != 0;
      if (units.empty() || (slice && firstMb && !units.back().empty() &&
                            std::find_if(units.back().begin(), units.back().end(),
                                         [](int t) { return t == 1 || t == 5; }) != units.back().end()))
        units.emplace_back();
      units.back().push_back(type);
    }
    return units;
  };
  std::vector<Byte> all = tick(1);  // submits a key frame
  auto more = tick(0x100);          // submits with force read as false
  all.insert(all.end(), more.begin(), more.end());
  more = tick(0);  // takes what is left of the two
  all.insert(all.end(), more.begin(), more.end());
  auto units = accessUnits(all);
  ASSERT_GE(units.size(), 2u);
  auto has = [](const std::vector<int> &u, int t) { return std::find(u.begin(), u.end(), t) != u.end(); };
  EXPECT_TRUE(has(units[0], 5));
  EXPECT_FALSE(has(units[1], 5));
  destroy(0);
}

}  // namespace
