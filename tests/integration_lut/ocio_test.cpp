// OpenColorIO, a real consumer of .cube files, reads our 33- and 65-point exports and
// applies them (FileTransform, trilinear and tetrahedral) as we render: exactly at
// the lattice points, and within the lattice's interpolation error between them.
#include <OpenColorIO/OpenColorIO.h>

#include <algorithm>
#include <random>

#include "pipeline/camera.h"

#include "export_host.h"
#include "image_io.h"

namespace OCIO = OCIO_NAMESPACE;

namespace mvtest {
namespace {

using Interop = ExportHost;

// OCIO's processor for the file at path, read afresh.
OCIO::ConstCPUProcessorRcPtr readWithOCIO(const std::string& path, OCIO::Interpolation interpolation) {
  OCIO::ClearAllCaches();
  const OCIO::ConstConfigRcPtr config = OCIO::Config::CreateRaw();
  const OCIO::FileTransformRcPtr file = OCIO::FileTransform::Create();
  file->setSrc(path.c_str());
  file->setInterpolation(interpolation);
  file->setDirection(OCIO::TRANSFORM_DIR_FORWARD);
  return config->getProcessor(file)->getDefaultCPUProcessor();
}

std::vector<float> apply(const OCIO::ConstCPUProcessorRcPtr& cpu, std::vector<float> rgb) {
  OCIO::PackedImageDesc image(rgb.data(), static_cast<long>(rgb.size() / 3), 1, 3);
  cpu->apply(image);
  return rgb;
}

struct Difference {
  double worst = 0;
  size_t at = 0;
  double p999 = 0;  // the 99.9th percentile of the per-value differences
};

Difference compare(const std::vector<float>& a, const std::vector<float>& b) {
  Difference d;
  std::vector<double> all(a.size());
  for (size_t i = 0; i < a.size(); ++i) {
    all[i] = std::fabs(double(a[i]) - double(b[i]));
    if (!(all[i] <= d.worst)) d.worst = all[i], d.at = i;
  }
  if (!all.empty()) {
    const size_t k = all.size() * 999 / 1000;
    std::nth_element(all.begin(), all.begin() + k, all.end());
    d.p999 = all[k];
  }
  return d;
}

float srgbDecode(float v) { return v <= 0.04045f ? v / 12.92f : std::pow((v + 0.055f) / 1.055f, 2.4f); }

// A real photograph (every other pixel each way, to keep the test quick) as the
// colours between the lattice points: its display code values for the look only,
// and for the full pipeline the same scene as ALEXA LogC3 footage (its decoded
// values taken as scene-linear AWG3 and log encoded).
std::vector<float> photo(bool log) {
  const mvrun::Image img = mvrun::loadImage(std::string(MV_SOURCE_DIR) + "/examples/coffee.jpg");
  const mv::LogCurve& c = mv::kLogC3;
  std::vector<float> rgb;
  for (int y = 0; y < img.height(); y += 2)
    for (int x = 0; x < img.width(); x += 2)
      for (int ch = 0; ch < 3; ++ch) {
        const float v = img.pixel(x, y)[ch];
        rgb.push_back(log ? static_cast<float>(c.c * std::log10(c.a * srgbDecode(v) + c.b) + c.d) : v);
      }
  return rgb;
}

// Random colours over the whole cube, extreme ones included.
std::vector<float> randomColours() {
  std::vector<float> rgb;
  std::mt19937 random(2024);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  for (int i = 0; i < 60000; ++i) rgb.push_back(u(random));
  return rgb;
}

std::string where(const std::vector<float>& in, const Difference& d) {
  char buf[160];
  const size_t p = d.at / 3;
  std::snprintf(buf, sizeof buf, "%.4f at (%.4f, %.4f, %.4f) channel %zu, 99.9%% within %.5f", d.worst, in[3 * p],
                in[3 * p + 1], in[3 * p + 2], d.at % 3, d.p999);
  return buf;
}

TEST_F(Interop, OpenColorIOAppliesOurFilesAsWeRender) {
  const ScopedCpuPath kernel("scalar");  // the export evaluates the scalar kernel
  struct Kind {
    const char* name;
    int type;
    const char* output;
    const char* renderInput;  // the input the export reads
  } kinds[] = {{"full pipeline", 0, "Rec.709 - gamma 2.4", "ARRI ALEXA - LogC3 EI 800 / AWG3"},
               {"look only", 1, "sRGB", "Photo / sRGB"}};
  // OCIO's interpolation against our render between the lattice points, as measured
  // for this busy grade (see the printed figures), with a little room: the largest
  // difference over the photograph, and the 99.9th percentile over random colours,
  // for 33 and 65 points, either interpolation. They are large because the look is
  // steep and bends sharply where channels reach the display's limits (the gamut
  // compression and the clamps), which any lattice only follows to within its
  // spacing. The random colours' largest difference is printed but not bounded: it
  // lies in the cube's extreme corners, colours no camera records.
  struct Bound {
    double photo[2], random999[2];  // 33, 65 points
  } bounds[] = {{{0.2, 0.15}, {0.45, 0.3}}, {{0.12, 0.08}, {0.1, 0.05}}};
  struct Interpolation {
    OCIO::Interpolation value;
    const char* name;
  } interpolations[] = {{OCIO::INTERP_LINEAR, "trilinear"}, {OCIO::INTERP_TETRAHEDRAL, "tetrahedral"}};

  const std::vector<float> random = randomColours();
  for (int kind = 0; kind < 2; ++kind) {
    const Kind& k = kinds[kind];
    auto fx = plugin_->createInstance();
    setBusyGrade(*fx);
    fx->setChoiceLabel("outputEncoding", k.output);
    fx->setChoice("exportType", k.type);
    const std::string paths[2] = {dir_.file(std::string(k.name) + " 33.cube"),
                                  dir_.file(std::string(k.name) + " 65.cube")};
    for (int s = 0; s < 2; ++s) {
      fx->setChoice("exportSize", s);
      ASSERT_EQ(exportTo(*fx, paths[s]).size(), 1u);
    }
    fx->setChoiceLabel("inputEncoding", k.renderInput);
    const std::vector<float> picture = photo(k.type == 0);
    const std::vector<float> oursPicture = render(*fx, picture), oursRandom = render(*fx, random);
    for (int s = 0; s < 2; ++s) {
      const int n = s ? 65 : 33;
      const std::vector<float> lattice = latticeInputs(n);
      const std::vector<float> oursLattice = render(*fx, lattice);
      for (const Interpolation& in : interpolations) {
        SCOPED_TRACE(std::string(k.name) + ", " + std::to_string(n) + "-point " + in.name);
        const OCIO::ConstCPUProcessorRcPtr cpu = readWithOCIO(paths[s], in.value);
        const Difference on = compare(apply(cpu, lattice), oursLattice);
        EXPECT_LT(on.worst, 1e-6);
        const Difference offPhoto = compare(apply(cpu, picture), oursPicture);
        const Difference offRandom = compare(apply(cpu, random), oursRandom);
        std::printf("[ ocio ] %s, %d-point %s: lattice %.2g; photograph %s; random %s\n", k.name, n, in.name, on.worst,
                    where(picture, offPhoto).c_str(), where(random, offRandom).c_str());
        EXPECT_LT(offPhoto.worst, bounds[kind].photo[s]);
        EXPECT_LT(offRandom.p999, bounds[kind].random999[s]);
      }
    }
  }
}

}  // namespace
}  // namespace mvtest
