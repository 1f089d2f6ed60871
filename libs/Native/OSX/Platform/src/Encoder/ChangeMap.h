// Which 16 x 16 macroblocks of the encoder's picture changed since the
// picture it last encoded. The picture is written here: the AVX2 kernel
// compares each byte with the one it overwrites; other kernels convert one
// macroblock row at a time into a scratch band, and a macroblock is copied
// over and marked only where its bytes differ. x264 then skips the unmarked
// ones without analysing them (its mb_info), which on a desktop where little
// changes is most of the encoder's time.
#pragma once

#include "Encoder/Bt709.h"

#include <cstdint>
#include <vector>

namespace macplatform {

class ChangeMap {
 public:
  // x264's X264_MBINFO_CONSTANT.
  static constexpr uint8_t kUnchanged = 1;

  // A picture of width x height luma samples, its chroma planes half that
  // rounded up; every macroblock counts as changed.
  void reset(int width, int height);
  // Converts f.bgra into f's planes, which hold the previous picture, and
  // marks what differs. f.width and f.height must be those of reset().
  void convert(const bt709::Frame &f, bt709::ConvertFn kernel);
  // The picture now in the planes was encoded: nothing differs from it.
  void encoded();
  // Every macroblock counts as changed until the next encoded().
  void invalidate();

  // Row by row, one byte per macroblock: kUnchanged, or 0 for changed.
  const uint8_t *flags() const { return flags_.data(); }
  int columns() const { return columns_; }
  int rows() const { return rows_; }

 private:
  int width_ = 0, height_ = 0, columns_ = 0, rows_ = 0;
  std::vector<uint8_t> flags_, band_, changed_, scratch_;
};

}  // namespace macplatform
