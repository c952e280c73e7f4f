// The stand-ins that let the Linux executable load on glibc 2.34, held against glibc's own functions,
// and exceptions thrown and caught with the unwinder on the stand-in.
#include <gtest/gtest.h>

#include <cstdint>
#include <pulse/context.h>
#include <random>
#include <set>
#include <stdexcept>
#include <string>

#include "GlibcCompat.h"

using namespace Halvane::Portable;

namespace {

#ifdef DLFO_STRUCT_HAS_EH_DBASE
// glibc's _dl_find_object, called by name so that no link-time routing applies.
int GlibcFindObject(void* pc, dl_find_object* result) {
  auto* own = reinterpret_cast<int (*)(void*, dl_find_object*)>(dlsym(RTLD_DEFAULT, "_dl_find_object"));
  if (own == nullptr) return -2;
  return own(pc, result);
}

void* Address(const char* symbol) { return dlsym(RTLD_DEFAULT, symbol); }

TEST(GlibcCompat, FindObjectAgreesWithGlibcOnEveryKindOfAddress) {
  int onStack = 0;
  struct Case {
    const char* name;
    void* pc;
  };
  const Case cases[] = {
      {"this executable", reinterpret_cast<void*>(&GlibcFindObject)},
      {"libc", Address("abort")},
      {"libpulse", reinterpret_cast<void*>(&pa_context_new)},
      {"the loader", Address("_dl_find_object")},
      {"the stack", &onStack},
      {"null", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dl_find_object expected{};
    dl_find_object got{};
    const int glibc = GlibcFindObject(c.pc, &expected);
    ASSERT_NE(glibc, -2) << "this glibc has no _dl_find_object";
    ASSERT_EQ(FindObjectFallback(c.pc, &got), glibc);
    if (glibc != 0) continue;
    EXPECT_EQ(got.dlfo_eh_frame, expected.dlfo_eh_frame);
    EXPECT_EQ(got.dlfo_link_map, expected.dlfo_link_map);
    EXPECT_LE(got.dlfo_map_start, c.pc);
    EXPECT_GT(got.dlfo_map_end, c.pc);
  }
}
#endif

[[noreturn]] __attribute__((noinline)) void ThrowFromDeep(int depth) {
  if (depth == 0) throw std::runtime_error("deep");
  ThrowFromDeep(depth - 1);
}

class WithoutGlibcFunctions : public testing::Test {
 protected:
  void SetUp() override { UseGlibcFunctions(false); }
  void TearDown() override { UseGlibcFunctions(true); }
};

// In the portable build the unwinder finds every frame's tables through the stand-in.
TEST_F(WithoutGlibcFunctions, ExceptionsCrossFramesAndLibraries) {
  EXPECT_THROW(ThrowFromDeep(20), std::runtime_error);
  // Through libstdc++'s own frames too.
  EXPECT_THROW(static_cast<void>(std::stoi("not a number")), std::invalid_argument);
}

TEST_F(WithoutGlibcFunctions, RandomDeviceStillDrawsNumbers) {
  // The token picks glibc's arc4random; the default may take the processor's instructions.
  std::random_device device("arc4random");
  std::set<unsigned> drawn;
  for (int i = 0; i < 16; ++i) drawn.insert(device());
  EXPECT_GT(drawn.size(), 8u);
  std::set<std::uint32_t> fallback;
  for (int i = 0; i < 16; ++i) fallback.insert(Arc4RandomFallback());
  EXPECT_GT(fallback.size(), 8u);
}

}  // namespace
