/*
 * Runs the search for the card from page to flat image. SetInput copies the page, reduces it to a
 * one-channel working image and must succeed before Dewarp can run. Dewarp finds edges, groups
 * them by side, picks the best corners and fits an edge model to each side in working pixels; the
 * models are then scaled up for the warp of the full page. The engine owns its images through raw
 * pointers, and exceptions during either call end as result codes.
 */
#include "imaging/dewarp/card_dewarper.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <new>

namespace CardDewarpLib {

namespace {

// Working images narrower or lower than this leave no room for the edge
// search (smoothing ring, border, bands).
constexpr int kMinWorkingSide = 16;

}  // namespace

CardDewarper::CardDewarper() = default;

CardDewarper::~CardDewarper() { Reset(); }

// Drops what a run found but keeps the input, working and output images, so Dewarp can repeat on
// the same page.
void CardDewarper::ClearRun() {
  m_strings.clear();
  m_segments.clear();
  for (int s = 0; s < 4; ++s) {
    m_sides[s].clear();
    m_groups[s].clear();
    m_models[s] = EdgeModel();
  }
  m_candidates.clear();
  std::fill(std::begin(m_corners), std::end(m_corners), 0);
  std::fill(std::begin(m_background), std::end(m_background), 0);
  FreeImage(m_groupMap);
  m_groupMap = nullptr;
}

void CardDewarper::Reset() {
  ClearRun();
  FreeImage(m_input);
  FreeImage(m_working);
  FreeImage(m_output);
  m_input = m_working = m_output = nullptr;
  m_workWidth = m_workHeight = 0;
  m_scale = 1.0;
  m_ran = false;
}

DewarpResult CardDewarper::SetInput(const uint8_t* pixels, int width, int height, int bytesPerPixel) {
  // Rejected before Reset, so a bad call leaves the earlier input and results in place.
  if (!pixels || (bytesPerPixel != 1 && bytesPerPixel != 3) || width <= 0 || height <= 0)
    return kDewarpBadArguments;
  size_t bytes = 0;
  if (__builtin_mul_overflow(static_cast<size_t>(width), static_cast<size_t>(height), &bytes) ||
      __builtin_mul_overflow(bytes, static_cast<size_t>(bytesPerPixel), &bytes))
    return kDewarpBadArguments;
  try {
    Reset();
    // Only read through the wrapper.
    Image* wrapper = WrapImage(const_cast<uint8_t*>(pixels), width, height, bytesPerPixel);
    if (!wrapper) return kDewarpFailure;
    m_input = CloneImage(wrapper);
    FreeImageWrapper(wrapper);
    if (!m_input) return kDewarpFailure;
    const DewarpResult made = MakeWorkingImage();
    if (made != kDewarpOk) {
      Reset();
      return made;
    }
    m_workWidth = m_working->width;
    m_workHeight = m_working->height;
    // Integer division comes first: 1001 over 500 gives 2.0, not 2.002.
    m_scale = static_cast<double>(height / m_workHeight);
    m_output = CloneImage(m_input);
    if (!m_output) {
      Reset();
      return kDewarpFailure;
    }
    return kDewarpOk;
  } catch (...) {
    Reset();
    return kDewarpFailure;
  }
}

DewarpResult CardDewarper::MakeWorkingImage() {
  const int longSide = std::max(m_input->width, m_input->height);
  // With a target of 320, long sides below 288 are refused and those from 288 to 319 stay
  // unhalved. A long side of 3000 gives n = 3, as 2560 fits and 5120 does not, and a working side
  // of 375.
  const double r = longSide / static_cast<double>(m_target);
  if (r < 0.9) return kDewarpTooSmall;
  // Halvings: the largest n with longSide >= target x 2^n (n = trunc(log2 r)).
  int n = 0;
  while (n < 30 && static_cast<int64_t>(longSide) >= (static_cast<int64_t>(m_target) << (n + 1))) ++n;
  if ((m_input->width >> n) < kMinWorkingSide || (m_input->height >> n) < kMinWorkingSide)
    return kDewarpTooSmall;
  Image* work = m_input->channels == 3 ? ExtractChannel(m_input, 1) : CloneImage(m_input);
  if (!work) return kDewarpFailure;
  for (int i = 0; i < n; ++i) {
    Image* half = nullptr;
    const bool ok = HalveImage(work, &half);
    // Freed whether or not the halving worked; m_working is set only once the whole chain
    // succeeds.
    FreeImage(work);
    if (!ok) return kDewarpFailure;
    work = half;
  }
  m_working = work;
  return kDewarpOk;
}

uint8_t* CardDewarper::GetOutput() { return m_output && m_output->rows ? m_output->rows[0] : nullptr; }

DewarpResult CardDewarper::Dewarp() {
  if (!m_working || !m_input) return kDewarpBadArguments;
  try {
    ClearRun();
    // On a first run m_output is still SetInput's copy. Either way it holds the page, so a run
    // that stops before the output is rebuilt leaves the page there unchanged.
    if (m_ran || !m_output) {
      // A later run starts again from the page itself.
      Image* copy = CloneImage(m_input);
      if (!copy) return kDewarpFailure;
      FreeImage(m_output);
      m_output = copy;
    }
    m_ran = true;
    return RunPipeline();
  } catch (...) {
    return kDewarpFailure;
  }
}

DewarpResult CardDewarper::RunPipeline() {
  if (!DetectEdges(m_working, static_cast<double>(m_sigma), static_cast<uint16_t>(m_gradientThreshold),
                   m_linker, m_strings))
    return kDewarpFailure;
  SplitStrings();
  SelectSideSegments();
  OrderSideSegments(m_sides[kTop], false);
  OrderSideSegments(m_sides[kBottom], false);
  OrderSideSegments(m_sides[kLeft], true);
  OrderSideSegments(m_sides[kRight], true);
  for (int side = 0; side < 4; ++side) {
    const int r = GroupSide(side, side >= kLeft);
    if (r == 3) return kDewarpNoCard;
    if (r != 0) return kDewarpFailure;
  }
  RankCandidates();
  if (m_candidates.empty()) return kDewarpNoCard;
  const CardCandidate best = m_candidates.front();
  if (!FindCorners(best.top, best.bottom, best.left, best.right, m_corners)) return kDewarpNoCard;
  const int* tl = m_corners;
  const int* tr = m_corners + 2;
  const int* br = m_corners + 4;
  const int* bl = m_corners + 6;
  // The bottom model runs right to left and the top one left to right; both vertical models run
  // downwards.
  if (!InitModel(m_models[kTop], tl, tr, false, 2, 3.0) || !InitModel(m_models[kBottom], br, bl, false, 2, 3.0) ||
      !InitModel(m_models[kLeft], tl, bl, true, 11, 3.0) || !InitModel(m_models[kRight], tr, br, true, 11, 3.0))
    return kDewarpFailure;
  const int chosen[4] = {best.top, best.bottom, best.left, best.right};
  for (int side = 0; side < 4; ++side) {
    if (!DrawGroupMap(side, chosen[side], 1)) return kDewarpFailure;
    if (!FitModel(m_models[side])) return kDewarpFailure;
  }
  ReconnectCorners();
  if (ModelsOutside()) return kDewarpNoCard;
  // From here on the models are in full-page pixels, while m_corners stays in working pixels.
  // CardSize, the background estimate and the warp all take the scaled models.
  for (EdgeModel& model : m_models) model.Scale(m_scale);
  int wc = 0, hc = 0;
  if (!CardSize(m_models, wc, hc)) return kDewarpNoCard;
  EstimateBackground(m_input, m_models);
  // Pointers from an earlier GetOutput die here. If no new image can be made, m_output is null and
  // so is GetOutput's result.
  FreeImage(m_output);
  m_output = CreateImageLike(m_input);
  if (!m_output) return kDewarpFailure;
  const uint8_t colour[3] = {static_cast<uint8_t>(m_background[0]), static_cast<uint8_t>(m_background[1]),
                             static_cast<uint8_t>(m_background[2])};
  // Filled before the warp so that pixels the card does not cover show the background.
  FillImageColor(m_output, colour);
  return Warp(m_models);
}

}  // namespace CardDewarpLib
