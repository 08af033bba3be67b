#include "algorithms/markers/marker_detection/ring_code.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <span>
#include <string>
#include <vector>

#include "algorithms/markers/marker_detection/ellipse_detector.h"

namespace marker_detection {
namespace {

std::uint32_t rotateLeft(std::uint32_t word, int by, int bits) {
    const std::uint32_t mask = (std::uint32_t{1} << bits) - 1U;
    return ((word << by) | (word >> (bits - by))) & mask;
}

std::uint32_t smallestRotation(std::uint32_t word, int bits) {
    std::uint32_t smallest = word;
    for (int by = 1; by < bits; ++by) {
        smallest = std::min(smallest, rotateLeft(word, by, bits));
    }
    return smallest;
}

bool isSmallestRotation(std::uint32_t word, int bits) {
    for (int by = 1; by < bits; ++by) {
        if (rotateLeft(word, by, bits) < word) {
            return false;
        }
    }
    return true;
}

// Ascending; the words below 2^(n/2) hold a cyclic run of n/2 zeros (a
// smallest rotation starts with its longest zero run), which would read
// like part of the surround.
std::vector<std::uint32_t> buildFixedTable(int bits) {
    std::vector<std::uint32_t> table;
    for (std::uint32_t word = std::uint32_t{1} << (bits / 2); word < (std::uint32_t{1} << bits); ++word) {
        const int ones = std::popcount(word);
        if (ones % 2 != 0 || ones < 4 || ones > bits - 2) {
            continue;
        }
        if (isSmallestRotation(word, bits)) {
            table.push_back(word);
        }
    }
    return table;
}

// The older tables, kept for readers that ask for them: fixed sizes with
// zero entries after the last word.
std::vector<std::uint32_t> buildGeneratedTable(int bits, std::size_t size) {
    std::vector<std::uint32_t> table(size, 0U);
    std::size_t used = 0;
    for (std::uint32_t odd = 1; odd < (std::uint32_t{1} << (bits - 1)); odd += 2) {
        const std::uint32_t word = smallestRotation(odd, bits);
        if (word == 0U || std::popcount(word) % 2 != 0 || ((word >> (bits / 2)) & word) == 0U) {
            continue;
        }
        if (std::find(table.begin(), table.begin() + static_cast<std::ptrdiff_t>(used), word) !=
            table.begin() + static_cast<std::ptrdiff_t>(used)) {
            continue;
        }
        table[used++] = word;
    }
    std::sort(table.begin(), table.begin() + static_cast<std::ptrdiff_t>(used));
    return table;
}

struct CodeTables {
    std::array<std::vector<std::uint32_t>, 4> fixed;  // 12, 14, 16, 20 cells
    std::vector<std::uint32_t> generated12;
    std::vector<std::uint32_t> generated14;
};

// Built once before first use (thread-safe static initialisation) and
// read-only afterwards.
const CodeTables& codeTables() {
    static const CodeTables tables = [] {
        CodeTables built;
        built.fixed = {buildFixedTable(12), buildFixedTable(14), buildFixedTable(16), buildFixedTable(20)};
        built.generated12 = buildGeneratedTable(12, 1024);
        built.generated14 = buildGeneratedTable(14, 4096);
        return built;
    }();
    return tables;
}

// Fills the static tables during start-up, before any detection runs.
[[maybe_unused]] const CodeTables& kTablesAtStartUp = codeTables();

// The whole table, zero entries of the generated ones included.
std::span<const std::uint32_t> tableFor(int cell_count, bool use_code_tables) {
    const CodeTables& tables = codeTables();
    if (use_code_tables) {
        switch (cell_count) {
            case 12: return tables.fixed[0];
            case 14: return tables.fixed[1];
            case 16: return tables.fixed[2];
            case 20: return tables.fixed[3];
            default: return {};
        }
    }
    switch (cell_count) {
        case 12: return tables.generated12;
        case 14: return tables.generated14;
        default: return {};
    }
}

std::span<const std::uint32_t> usedWords(int cell_count, bool use_code_tables) {
    const std::span<const std::uint32_t> table = tableFor(cell_count, use_code_tables);
    const auto end = std::find(table.begin(), table.end(), 0U);
    return table.first(static_cast<std::size_t>(end - table.begin()));
}

cv::Point2f ringPoint(const Ellipse& ellipse, int index, int count, double radius_factor) {
    const double phi = static_cast<double>(index) * 2.0 * M_PI / static_cast<double>(count);
    const cv::Point2d point = ellipsePointAt(ellipse, phi, radius_factor);
    return {static_cast<float>(point.x), static_cast<float>(point.y)};
}

bool sampleRing(const cv::Mat& image, const Ellipse& ellipse, int count, double radius_factor,
                std::vector<float>& samples) {
    samples.resize(static_cast<std::size_t>(count));
    for (int index = 0; index < count; ++index) {
        const cv::Point2f point = ringPoint(ellipse, index, count, radius_factor);
        const std::optional<float> value = sampleBilinear(image, point.x, point.y);
        if (!value.has_value()) {
            return false;
        }
        samples[static_cast<std::size_t>(index)] = *value;
    }
    return true;
}

enum class Tone { Dark, Bright, Undecided };

// Strict classification: a dark dot, samples normalised so that low maps to
// 0 and high to 255. Undecided samples are settled only where their decided
// neighbours leave no doubt.
bool classifyStrict(const std::vector<float>& samples, float low, float high, std::vector<bool>& on) {
    const std::size_t count = samples.size();
    std::vector<float> normalised(count);
    std::vector<Tone> tones(count);
    std::optional<std::size_t> firstDecided;
    for (std::size_t i = 0; i < count; ++i) {
        normalised[i] = (samples[i] - low) * 255.0F / (high - low);
        tones[i] = normalised[i] < 96.0F ? Tone::Dark : (normalised[i] > 170.0F ? Tone::Bright : Tone::Undecided);
        if (tones[i] != Tone::Undecided && !firstDecided.has_value()) {
            firstDecided = i;
        }
    }
    if (!firstDecided.has_value()) {
        return false;
    }
    on.assign(count, false);
    for (std::size_t i = 0; i < count; ++i) {
        on[i] = tones[i] == Tone::Dark;
    }
    // Walk once around, starting just after a decided sample, so that every
    // undecided run has decided neighbours on both sides.
    std::size_t previous = *firstDecided;
    std::size_t step = 1;
    while (step <= count) {
        const std::size_t index = (*firstDecided + step) % count;
        if (tones[index] != Tone::Undecided) {
            previous = index;
            ++step;
            continue;
        }
        std::size_t runLength = 0;
        double runSum = 0.0;
        while (tones[(*firstDecided + step + runLength) % count] == Tone::Undecided) {
            runSum += normalised[(*firstDecided + step + runLength) % count];
            ++runLength;
        }
        const Tone before = tones[previous];
        const Tone after = tones[(*firstDecided + step + runLength) % count];
        bool settledOn = false;
        if (runLength >= 2U) {
            if (before != Tone::Dark || after != Tone::Dark ||
                !(runSum < static_cast<double>(runLength) * 127.5)) {
                return false;
            }
            settledOn = true;
        } else if (before != after) {
            settledOn = normalised[index] < 127.5F;
        } else if (before == Tone::Dark) {
            if (!(normalised[index] < 127.5F)) {
                return false;
            }
            settledOn = true;
        } else {
            return false;
        }
        for (std::size_t k = 0; k < runLength; ++k) {
            on[(*firstDecided + step + k) % count] = settledOn;
        }
        step += runLength;
    }
    return true;
}

std::uint32_t bitsToWord(const std::string& cells, std::size_t start, std::size_t length) {
    std::uint32_t word = 0;
    for (std::size_t k = 0; k < length; ++k) {
        word = (word << 1U) | (cells[start + k] == '1' ? 1U : 0U);
    }
    return word;
}

}  // namespace

std::int32_t codeToId(std::uint32_t code, int cell_count, bool use_code_tables) {
    const std::span<const std::uint32_t> words = usedWords(cell_count, use_code_tables);
    const auto found = std::lower_bound(words.begin(), words.end(), code);
    if (found == words.end() || *found != code) {
        return -1;
    }
    return static_cast<std::int32_t>(found - words.begin()) + 1;
}

std::optional<std::uint32_t> idToCode(std::int32_t id, int cell_count, bool use_code_tables) {
    const std::span<const std::uint32_t> table = tableFor(cell_count, use_code_tables);
    if (id < 1 || static_cast<std::size_t>(id) > table.size()) {
        return std::nullopt;
    }
    const std::uint32_t word = table[static_cast<std::size_t>(id) - 1U];
    if (word == 0U) {
        return std::nullopt;
    }
    return word;
}

std::uint32_t codeCount(int cell_count, bool use_code_tables) {
    return static_cast<std::uint32_t>(usedWords(cell_count, use_code_tables).size());
}

std::optional<float> sampleBilinear(const cv::Mat& image, float px, float py) {
    // The negated tests also reject NaN positions.
    if (!(px >= 0.0F && py >= 0.0F && px < static_cast<float>(image.cols - 1) &&
          py < static_cast<float>(image.rows - 1))) {
        return std::nullopt;
    }
    const int x0 = static_cast<int>(std::floor(px));
    const int y0 = static_cast<int>(std::floor(py));
    const float fx = px - static_cast<float>(x0);
    const float fy = py - static_cast<float>(y0);
    const std::uint8_t* row0 = image.ptr<std::uint8_t>(y0);
    const std::uint8_t* row1 = image.ptr<std::uint8_t>(y0 + 1);
    const float top = static_cast<float>(row0[x0]) * (1.0F - fx) + static_cast<float>(row0[x0 + 1]) * fx;
    const float bottom = static_cast<float>(row1[x0]) * (1.0F - fx) + static_cast<float>(row1[x0 + 1]) * fx;
    return top * (1.0F - fy) + bottom * fy;
}

RingCodeReading readRingCode(const cv::Mat& image, const Ellipse& ellipse, const EllipseDetectionOptions& options,
                             bool dot_bright, bool strict, float threshold, double radius_factor, float low,
                             float high) {
    RingCodeReading reading;
    if (strict && !(low < high)) {
        return reading;
    }
    const int perCell = options.samplesPerBit;
    const int cells = options.codeBits;
    if (perCell < 1 || cells < 1 || cells > 31) {
        return reading;
    }
    const int count = perCell * cells;
    std::vector<float> samples;
    if (!sampleRing(image, ellipse, count, radius_factor, samples)) {
        return reading;
    }
    std::vector<bool> on(samples.size(), false);
    if (strict) {
        if (!classifyStrict(samples, low, high, on)) {
            return reading;
        }
    } else {
        for (std::size_t i = 0; i < samples.size(); ++i) {
            on[i] = (samples[i] > threshold) == dot_bright;
        }
    }
    // Cells start at a step from the surround's colour to the dot's.
    int start = -1;
    for (int j = 1; j < count; ++j) {
        if (!on[static_cast<std::size_t>(j - 1)] && on[static_cast<std::size_t>(j)]) {
            start = j;
            break;
        }
    }
    if (start < 0) {
        return reading;
    }
    const int half = (perCell + 1) / 2;
    std::string word(static_cast<std::size_t>(cells), '0');
    for (int k = 0; k < cells; ++k) {
        int set = 0;
        for (int m = 0; m < perCell; ++m) {
            set += on[static_cast<std::size_t>((start + k * perCell + m) % count)] ? 1 : 0;
        }
        if (set > perCell - (half - 1)) {
            word[static_cast<std::size_t>(k)] = '1';
        } else if (set >= half - 1) {
            return reading;  // neither clearly set nor clearly clear
        }
    }
    const std::string doubled = word + word;
    std::uint32_t smallest = bitsToWord(doubled, 0, static_cast<std::size_t>(cells));
    int shift = 0;
    for (int p = 1; p < cells; ++p) {
        const std::uint32_t value = bitsToWord(doubled, static_cast<std::size_t>(p), static_cast<std::size_t>(cells));
        if (value < smallest) {
            smallest = value;
            shift = p;
        }
    }
    const std::int32_t id = codeToId(smallest, cells, options.useCodeTables);
    if (id <= 0) {
        return reading;
    }
    reading.ok = true;
    reading.id = id;
    reading.codeAngle = static_cast<double>((start + shift * perCell) % count) * 2.0 * M_PI / static_cast<double>(count);
    return reading;
}

std::uint32_t countRingSamples(const cv::Mat& image, const Ellipse& ellipse, int samples_per_cell, int cell_count,
                               bool bright, double radius_factor, float low, float high) {
    const int count = samples_per_cell * cell_count;
    if (count < 1) {
        return 0;
    }
    std::vector<float> samples;
    if (!sampleRing(image, ellipse, count, radius_factor, samples)) {
        return 0;
    }
    std::uint32_t counted = 0;
    for (const float sample : samples) {
        const float value = (sample - low) * 255.0F / (high - low);
        if (bright ? value > 170.0F : value < 96.0F) {
            ++counted;
        }
    }
    return counted;
}

}  // namespace marker_detection
