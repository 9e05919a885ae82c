// The card dewarping engine: finds the four edges of a business card on a
// uniform background and resamples the card flat and upright into an image of
// the page's size, the rest filled with the background colour.
//
// All analysis runs on a reduced one-channel working image (long side 320 to
// 639); only the background estimate and the warp read the full input. Every
// piece of state lives in the engine object, so engines may run concurrently.
// The engine reports only through its result codes: it throws nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "imaging/dewarp/edges.h"
#include "imaging/dewarp/image.h"

namespace CardDewarpLib {

using DewarpResult = int;
constexpr DewarpResult kDewarpOk = 0;
constexpr DewarpResult kDewarpNoCard = 1;
constexpr DewarpResult kDewarpFailure = 2;  // also memory
constexpr DewarpResult kDewarpTooSmall = 4;
constexpr DewarpResult kDewarpBadArguments = 5;

struct LineSegment {
  int x1, y1, x2, y2;
  int seg[4];  // a copy of x1, y1, x2, y2, read by grouping and the corners
  int string;  // the edge string it was cut from
  int first, last;  // point indices within that string
  int flag;
  double length;
};

struct SegmentGroup {
  std::vector<int> indices;  // into the side's table, increasing
  int count = 0;
  uint8_t flag = 0;
  double total = 0.0;
  double total2 = 0.0;
};

struct CardCandidate {
  int top, bottom, left, right;  // group indices
  double score;
  bool flag;
};

// A polyline of control points with samples every `step` pixels.
class EdgeModel {
 public:
  double Length() const;
  void Centroid(double& x, double& y) const;
  // Control points, piece lengths and samples (not the step) times factor.
  void Scale(double factor);

  std::vector<PointD> points;
  std::vector<double> pieces;
  int count = 0;
  std::vector<PointD> samples;
  int sampleCount = 0;
  double step = 0.0;
  int vertical = 0;
};

// A small linear congruential generator of 15-bit values, the engine's own.
class Random15 {
 public:
  void Seed(uint32_t seed) { m_state = seed; }
  int Next() {
    m_state = m_state * 214013u + 2531011u;
    return static_cast<int>((m_state >> 16) & 0x7FFF);
  }

 private:
  uint32_t m_state = 1;
};

enum Side { kTop = 0, kBottom = 1, kLeft = 2, kRight = 3 };

class CardDewarper {
 public:
  CardDewarper();
  ~CardDewarper();
  CardDewarper(const CardDewarper&) = delete;
  CardDewarper& operator=(const CardDewarper&) = delete;

  // pixels: height rows of width x bytesPerPixel bytes, packed; 1 (grey) or 3
  // (colour) bytes per pixel. The buffer is copied, not kept.
  DewarpResult SetInput(const uint8_t* pixels, int width, int height, int bytesPerPixel);
  // May be called again on the same input; each run starts from the input.
  DewarpResult Dewarp();
  // The output pixels (the input's size and layout), or null. Valid until the
  // next SetInput or Dewarp, or destruction.
  uint8_t* GetOutput();

  // The background estimate's seed; without one it is taken from the clock.
  void SetRandomSeed(uint32_t seed) { m_seed = seed; }

  // What the last run found, for diagnostics and tests.
  int WorkingWidth() const { return m_workWidth; }
  int WorkingHeight() const { return m_workHeight; }
  double ScaleFactor() const { return m_scale; }
  // (x, y) of top-left, top-right, bottom-right, bottom-left, working pixels.
  const int* Corners() const { return m_corners; }
  const int* Background() const { return m_background; }
  const EdgeModel& Model(Side side) const { return m_models[side]; }

 private:
  friend struct CardDewarperProbe;

  void Reset();
  void ClearRun();
  DewarpResult MakeWorkingImage();
  DewarpResult RunPipeline();

  // Segments and side tables.
  void SplitStrings();
  void SelectSideSegments();
  int OrderSideSegments(std::vector<LineSegment>& table, bool vertical);

  // Collinear groups.
  int GroupSide(int side, bool vertical);
  bool IsCollinear(int i, int j, bool vertical) const;

  // Hypotheses and corners.
  void RankCandidates();
  double ScoreCandidate(int t, int b, int l, int r);
  void GroupEndPoints(int side, int group, int out[4]) const;
  bool FindCorners(int t, int b, int l, int r, int out[8]) const;

  // Edge models.
  bool InitModel(EdgeModel& model, const int a[2], const int b[2], bool vertical, int n, double step);
  bool SampleModel(EdgeModel& model, double step);
  bool ResampleModel(EdgeModel& model) { return SampleModel(model, model.step); }
  bool DrawGroupMap(int side, int group, int mode);
  double ModelEnergy(const EdgeModel& model, const EdgeModel& reference) const;
  void EnergyGradient(EdgeModel& model, const EdgeModel& reference, std::vector<double>& g);
  bool FitModel(EdgeModel& model);
  void ReconnectCorners();
  bool ModelsOutside() const;

  // Background and warp.
  void EstimateBackground(const Image* input, const EdgeModel models[4]);
  bool ResampleEqualArc(EdgeModel& model, int n);
  bool CardSize(const EdgeModel models[4], int& wc, int& hc) const;
  DewarpResult Warp(EdgeModel models[4]);

  // Tuning.
  int m_sigma = 1;
  int m_gradientThreshold = 2;
  int m_splitDeviation = 3;
  int m_minStringPoints = 5;
  int m_minSegmentLength = 10;
  double m_sideBand = 0.45;
  double m_topBand = 0.15;
  double m_sideAngle = 0.3490658503988659;
  double m_collinearDistance = 5.0;
  double m_collinearAngle = 0.2617993877991494;
  double m_gapRatio = 0.5;
  double m_longSegment = 80.0;

  Image* m_input = nullptr;
  Image* m_working = nullptr;
  Image* m_output = nullptr;
  Image* m_groupMap = nullptr;

  double m_scale = 1.0;
  int m_target = 320;
  int m_workWidth = 0;
  int m_workHeight = 0;

  EdgeLinker m_linker;
  std::vector<EdgeString> m_strings;
  std::vector<LineSegment> m_segments;
  std::vector<LineSegment> m_sides[4];
  std::vector<SegmentGroup> m_groups[4];
  const std::vector<LineSegment>* m_current = nullptr;  // the side being grouped
  EdgeModel m_models[4];
  int m_background[3] = {0, 0, 0};
  int m_corners[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  std::vector<CardCandidate> m_candidates;

  std::optional<uint32_t> m_seed;
  Random15 m_random;
  bool m_ran = false;
};

}  // namespace CardDewarpLib
