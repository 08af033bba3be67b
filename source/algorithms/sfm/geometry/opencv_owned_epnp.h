#pragma once

// EPnP (Lepetit, Moreno-Noguer and Fua) on exactly five correspondences, the
// minimal solver of the owned PnP RANSAC. It keeps the arithmetic of
// OpenCV's calib3d EPnP (four control points, the 12-column system, three
// linearised beta approximations, five Gauss-Newton steps each, the one with
// the smallest mean reprojection error wins), so its hypotheses match those
// of cv::solvePnP(SOLVEPNP_EPNP), but with fixed-size storage: nothing grows
// with the input and one solver object lives on the caller's stack, so many
// threads can solve at once.
//
// The camera matrix is always the identity: points are normalized image
// coordinates and every error is in normalized units.

#include <array>

#include <opencv2/core.hpp>

namespace kestrivan::algorithms::sfm::geometry {

// World point X maps to camera coordinates R(rotation_vector) X + translation.
struct OwnedEpnpPose {
    std::array<double, 3> rotation_vector{};  // axis times angle, as cv::Rodrigues
    std::array<double, 3> translation{};
};

class OpenCvOwnedEpnp {
public:
    static constexpr int kNumberOfCorrespondences = 5;

    // camera_matrix: 3x3 float or double. object_points: five 3D points,
    // image_points: five 2D points, each float or double (runtime check on
    // the count).
    OpenCvOwnedEpnp(const cv::Mat& camera_matrix, const cv::Mat& object_points, const cv::Mat& image_points);

    // Writes R (3x3 double) and t (3x1 double) of the best approximation.
    // use_opencv_symmetric_mtm: null space of M^T M from cv::eigen instead of
    // the SVD (faster, equal up to rounding).
    void compute_pose(cv::Mat& R, cv::Mat& t, bool use_opencv_symmetric_mtm);

    // Householder least squares of the 6x4 Gauss-Newton system, in place on
    // A (nr x nc, row-major) and b. A column without scale stops the solve
    // and leaves X as it was.
    void qr_solve(double* A, int nr, int nc, double* b, double* X);

    // Index (0, 1, 2) of the approximation with the smallest error: the
    // second must beat the first, the third the one taken; ties keep the
    // lower and a NaN never wins.
    static int selectApproximation(const std::array<double, 3>& errors);

private:
    void chooseControlPoints();
    void computeBarycentricCoordinates();
    void fillM(double* M) const;
    void computeL6x10(const double* ut, double* l_6x10) const;
    void computeRho(double* rho) const;
    void findBetasApprox1(const double* l_6x10, const double* rho, double* betas) const;
    void findBetasApprox2(const double* l_6x10, const double* rho, double* betas) const;
    void findBetasApprox3(const double* l_6x10, const double* rho, double* betas) const;
    void gaussNewton(const double* l_6x10, const double* rho, double* betas);
    double computeRAndT(const double* ut, const double* betas, double R[3][3], double t[3]);
    void estimateRAndT(double R[3][3], double t[3]);
    double reprojectionError(const double R[3][3], const double t[3]) const;

    double uc_ = 0.0;
    double vc_ = 0.0;
    double fu_ = 1.0;
    double fv_ = 1.0;
    std::array<double, 3 * kNumberOfCorrespondences> pws_{};
    std::array<double, 2 * kNumberOfCorrespondences> us_{};
    std::array<double, 4 * kNumberOfCorrespondences> alphas_{};
    std::array<double, 3 * kNumberOfCorrespondences> pcs_{};
    int number_of_correspondences_ = 0;
    std::array<std::array<double, 3>, 4> cws_{};
    std::array<std::array<double, 3>, 4> ccs_{};
    // Scratch of qr_solve.
    std::array<double, 6> A1{};
    std::array<double, 6> A2{};
};

// One EPnP hypothesis from five world points and their normalized image
// points (x/z, y/z), in sample order. Always true: a degenerate sample gives
// whatever the arithmetic gives (possibly non-finite), which scores no
// inliers. `result` must not be null (runtime check).
bool solveOpenCvOwnedEpnp(const std::array<cv::Point3f, 5>& points, const std::array<cv::Point2f, 5>& rays,
                          OwnedEpnpPose* result, bool use_opencv_symmetric_mtm);

}  // namespace kestrivan::algorithms::sfm::geometry
