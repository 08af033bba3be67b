#include "gui/user_facing_log_wording.h"

#include <gtest/gtest.h>

namespace {

using kestrivan::gui::protectedLogTokenEnd;
using kestrivan::gui::userFacingLogWording;

struct WordingCase {
    QString input;
    QString expected;
};

void expectWording(const WordingCase& c)
{
    EXPECT_EQ(userFacingLogWording(c.input).toStdString(), c.expected.toStdString())
        << "input: " << c.input.toStdString();
}

TEST(UserFacingLogWordingTest, ReplacesVocabularyInProseAndNextToIdentifiers)
{
    const WordingCase cases[] = {
        {"using SIFT features", "using Image Features features"},
        {"[SIFT]", "[image_features]"},
        {"matcher=hamming", "matcher=descriptor_distance"},
        {"model_name=sift_v2", "model_name=image_features_v2"},
        {"ceres-solver", "optimization_solver-solver"},
        {"ceresbackend ready", "Optimization Solver ready"},
        {"oceres", "oceres"},
        {"Agisoft camera model", "Camera Model camera model"},
        {"Matching with Hamming distance", "Matching with Descriptor Distance distance"},
        {"nist\u00e9r five-point", "Relative Pose Estimation five-point"},
        {"NIST\u00c9R five-point", "Relative Pose Estimation five-point"},
        {"Nister five-point", "Relative Pose Estimation five-point"},
        {"ggml runtime ready", "Inference Runtime runtime ready"},
        {"ACMMP depth maps", "Depth Estimation depth maps"},
        {"pup done; brush started", "Splat Simplification done; Splat Processing started"},
        // The identifier form depends on the characters around the match only.
        {"Turbo GS, turbo-gs, turbo_gs and TurboGS", "Training Optimization, Training Optimization, "
                                                       "Training Optimization and Training Optimization"},
        {"[turbo-gs]", "[training_optimization]"},
        {"root sift/rootsift", "Image Features/Image Features"},
        {"root_sift root-sift", "Image Features Image Features"},
        {"cuBLAS gguf lapack opengv OpenCV eigen metashape",
         "GPU Compute Model File Numerical Backend Geometry Backend Image Processing Backend Numerical Backend "
         "Camera Model"},
        {"(sift)", "(Image Features)"},
        {"sift.", "Image Features."},
        {"sifts siftly pupil", "sifts siftly pupil"},
        {"x_sift", "x_image_features"}, // '_' ends a word
        {"\u00e9sift", "\u00e9sift"}, // a non-ASCII letter before it makes it part of a word
        {"sift\u00e9", "sift\u00e9"},
        {"eigen=", "numerical_backend="},
        {"\tsift\r", "\tImage Features\r"},
    };
    for (const WordingCase& c : cases) {
        expectWording(c);
    }
}

TEST(UserFacingLogWordingTest, ProtectedTokensAreCopiedUnchanged)
{
    const WordingCase cases[] = {
        {"loading /opt/models/ggml-model.gguf with ggml", "loading /opt/models/ggml-model.gguf with Inference Runtime"},
        {"C:\\sift\\x ok", "C:\\sift\\x ok"},
        {"sha256=ggmlsift weights_path=sift eigen", "sha256=ggmlsift weights_path=sift Numerical Backend"},
        {"camera=FULL_OPENCV uses opencv", "camera=FULL_OPENCV uses Image Processing Backend"},
        {"model OPENCV_FISHEYE-sift", "model OPENCV_FISHEYE-sift"},
        {"sift.cpp:12 sift", "sift.cpp:12 Image Features"},
        {"SIFT.JSON", "SIFT.JSON"},
        {"sift.html", "Image Features.html"},
        {"sift.5", "Image Features.5"},
        {"path='/data/sift run' sift", "path='/data/sift run' Image Features"},
        {"path='/data/sift run sift", "path='/data/sift run Image Features"},
        {"\"a sift.txt\" sift", "\"a sift.txt\" Image Features"},
        {"grid=sift", "grid=sift"},
        {"stage_id=sift", "stage_id=image_features"},
        {"solver_name=ceres", "solver_name=optimization_solver"},
        {"kernel_file=sift", "kernel_file=sift"},
        {"q_percent_encoded=sift", "q_percent_encoded=sift"},
        {"mode=sift/x", "mode=sift/x"},
        {"x=sift", "x=image_features"},
    };
    for (const WordingCase& c : cases) {
        expectWording(c);
    }
}

TEST(UserFacingLogWordingTest, DataExchangeLinesAreKept)
{
    const WordingCase cases[] = {
        {"Exported COLMAP model with SIFT keypoints", "Exported COLMAP model with SIFT keypoints"},
        {"Agisoft XML cameras written", "Agisoft XML cameras written"},
        {"metashape   xml", "metashape   xml"},
        {"Agisoft XMLS cameras", "Camera Model XMLS cameras"},
        {"Agisoft cameras XML", "Camera Model cameras XML"},
        {"writing bundler.out with sift", "writing bundler.out with sift"},
        {"import_summary sift=1", "import_summary sift=1"},
        {"reimport sift", "reimport Image Features"},
        {"Exchange of sift data", "Exchange of sift data"},
        // Words inside a protected token do not keep the line.
        {"file=export.log sift", "file=export.log Image Features"},
        {"/tmp/import sift", "/tmp/import Image Features"},
    };
    for (const WordingCase& c : cases) {
        expectWording(c);
    }
}

TEST(UserFacingLogWordingTest, LinesAreHandledOneByOne)
{
    const WordingCase cases[] = {
        {"", ""},
        {"\n", "\n"},
        {"\n\n\n", "\n\n\n"},
        {"sift\n", "Image Features\n"},
        {"exported sift\nsift\n\nhamming", "exported sift\nImage Features\n\nDescriptor Distance"},
        {"path='/a\nb' sift", "path='/a\nb' Image Features"},
    };
    for (const WordingCase& c : cases) {
        expectWording(c);
    }
}

TEST(UserFacingLogWordingTest, ProtectedSpans)
{
    struct SpanCase {
        QString text;
        qsizetype start;
        qsizetype expectedEnd;
    };
    const SpanCase cases[] = {
        {"path=/data/run 1", 0, 14},
        {"path='/data/run 1' done", 0, 18},
        {"path='/data/run 1", 0, 15}, // no closing quote: the token alone
        {"grid=3", 0, 6},
        {"view.cpp:12", 0, 11},
        {"model_name=sift_v2", 0, 0},
        {"1.5", 0, 0},
        {"x \"a/b c\" y", 2, 9},
        {"x 'a.txt b' y", 2, 11},
        {"x \"a b.txt\" y", 2, 2}, // the token "a is not protected itself
        {"a.so", 0, 4},
        {"a.sox", 0, 0},
        {"", 0, 0},
        {"a  b", 1, 1},
    };
    for (const SpanCase& c : cases) {
        EXPECT_EQ(protectedLogTokenEnd(c.text.constData(), c.text.size(), c.start), c.expectedEnd)
            << c.text.toStdString() << " @" << c.start;
    }
}

} // namespace
