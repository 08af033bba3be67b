#include "algorithms/sfm/geometry/opencv_owned_epnp.h"

#include <algorithm>
#include <cmath>

#include <opencv2/core/core_c.h>
#include <opencv2/calib3d.hpp>

#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::sfm::geometry {
namespace {

constexpr int kN = OpenCvOwnedEpnp::kNumberOfCorrespondences;

double dot3(const double* a, const double* b) {
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

double squaredDistance3(const double* a, const double* b) {
    const double dx = a[0] - b[0];
    const double dy = a[1] - b[1];
    const double dz = a[2] - b[2];
    return dx * dx + dy * dy + dz * dz;
}

}  // namespace

OpenCvOwnedEpnp::OpenCvOwnedEpnp(const cv::Mat& camera_matrix, const cv::Mat& object_points,
                                 const cv::Mat& image_points) {
    if (camera_matrix.depth() == CV_32F) {
        uc_ = camera_matrix.at<float>(0, 2);
        vc_ = camera_matrix.at<float>(1, 2);
        fu_ = camera_matrix.at<float>(0, 0);
        fv_ = camera_matrix.at<float>(1, 1);
    } else {
        uc_ = camera_matrix.at<double>(0, 2);
        vc_ = camera_matrix.at<double>(1, 2);
        fu_ = camera_matrix.at<double>(0, 0);
        fv_ = camera_matrix.at<double>(1, 1);
    }
    const int input_correspondences =
        std::max(object_points.checkVector(3, CV_32F), object_points.checkVector(3, CV_64F));
    RASSERT(input_correspondences == kNumberOfCorrespondences, input_correspondences);
    number_of_correspondences_ = input_correspondences;

    const bool object_float = object_points.depth() == CV_32F;
    const bool image_float = image_points.depth() == CV_32F;
    for (int i = 0; i < kN; ++i) {
        if (object_float) {
            const cv::Point3f p = object_points.ptr<cv::Point3f>()[i];
            pws_[3 * i] = p.x;
            pws_[3 * i + 1] = p.y;
            pws_[3 * i + 2] = p.z;
        } else {
            const cv::Point3d p = object_points.ptr<cv::Point3d>()[i];
            pws_[3 * i] = p.x;
            pws_[3 * i + 1] = p.y;
            pws_[3 * i + 2] = p.z;
        }
        double x;
        double y;
        if (image_float) {
            const cv::Point2f p = image_points.ptr<cv::Point2f>()[i];
            x = p.x;
            y = p.y;
        } else {
            const cv::Point2d p = image_points.ptr<cv::Point2d>()[i];
            x = p.x;
            y = p.y;
        }
        us_[2 * i] = x * fu_ + uc_;
        us_[2 * i + 1] = y * fv_ + vc_;
    }
}

// Control point 0 is the centroid; the others lie along the principal axes
// of the centred points, scaled by their spread.
void OpenCvOwnedEpnp::chooseControlPoints() {
    cws_[0] = {0.0, 0.0, 0.0};
    for (int i = 0; i < kN; ++i) {
        for (int j = 0; j < 3; ++j) {
            cws_[0][j] += pws_[3 * i + j];
        }
    }
    for (int j = 0; j < 3; ++j) {
        cws_[0][j] /= kN;
    }

    double pw0[kN * 3];
    for (int i = 0; i < kN; ++i) {
        for (int j = 0; j < 3; ++j) {
            pw0[3 * i + j] = pws_[3 * i + j] - cws_[0][j];
        }
    }
    cv::Mat PW0(kN, 3, CV_64F, pw0);
    double pw0tpw0[3 * 3] = {};
    double dc[3] = {};
    double uct[3 * 3] = {};
    cv::Mat PW0tPW0(3, 3, CV_64F, pw0tpw0);
    cv::mulTransposed(PW0, PW0tPW0, true);
    CvMat c_pw0tpw0 = cvMat(3, 3, CV_64F, pw0tpw0);
    CvMat c_dc = cvMat(3, 1, CV_64F, dc);
    CvMat c_uct = cvMat(3, 3, CV_64F, uct);
    cvSVD(&c_pw0tpw0, &c_dc, &c_uct, nullptr, CV_SVD_MODIFY_A | CV_SVD_U_T);

    for (int i = 1; i < 4; ++i) {
        const double k = std::sqrt(dc[i - 1] / kN);
        for (int j = 0; j < 3; ++j) {
            cws_[i][j] = cws_[0][j] + k * uct[3 * (i - 1) + j];
        }
    }
}

void OpenCvOwnedEpnp::computeBarycentricCoordinates() {
    double cc[3 * 3];
    double cc_inv[3 * 3];
    for (int i = 0; i < 3; ++i) {
        for (int j = 1; j < 4; ++j) {
            cc[3 * i + j - 1] = cws_[j][i] - cws_[0][i];
        }
    }
    CvMat c_cc = cvMat(3, 3, CV_64F, cc);
    CvMat c_cc_inv = cvMat(3, 3, CV_64F, cc_inv);
    cvInvert(&c_cc, &c_cc_inv, CV_SVD);

    const double* ci = cc_inv;
    for (int i = 0; i < kN; ++i) {
        const double* pi = &pws_[3 * i];
        double* a = &alphas_[4 * i];
        for (int j = 0; j < 3; ++j) {
            a[1 + j] = ci[3 * j] * (pi[0] - cws_[0][0]) + ci[3 * j + 1] * (pi[1] - cws_[0][1]) +
                       ci[3 * j + 2] * (pi[2] - cws_[0][2]);
        }
        a[0] = 1.0 - a[1] - a[2] - a[3];
    }
}

void OpenCvOwnedEpnp::fillM(double* M) const {
    for (int i = 0; i < kN; ++i) {
        double* m1 = M + (2 * i) * 12;
        double* m2 = m1 + 12;
        const double* as = &alphas_[4 * i];
        const double u = us_[2 * i];
        const double v = us_[2 * i + 1];
        for (int j = 0; j < 4; ++j) {
            m1[3 * j] = as[j] * fu_;
            m1[3 * j + 1] = 0.0;
            m1[3 * j + 2] = as[j] * (uc_ - u);
            m2[3 * j] = 0.0;
            m2[3 * j + 1] = as[j] * fv_;
            m2[3 * j + 2] = as[j] * (vc_ - v);
        }
    }
}

// The distances between control points are known in the world; in terms of
// the null-space coefficients they are quadratic forms, one row of L per
// control-point pair.
void OpenCvOwnedEpnp::computeL6x10(const double* ut, double* l_6x10) const {
    const double* v[4] = {ut + 12 * 11, ut + 12 * 10, ut + 12 * 9, ut + 12 * 8};
    double dv[4][6][3];
    for (int i = 0; i < 4; ++i) {
        int a = 0;
        int b = 1;
        for (int j = 0; j < 6; ++j) {
            dv[i][j][0] = v[i][3 * a] - v[i][3 * b];
            dv[i][j][1] = v[i][3 * a + 1] - v[i][3 * b + 1];
            dv[i][j][2] = v[i][3 * a + 2] - v[i][3 * b + 2];
            ++b;
            if (b > 3) {
                ++a;
                b = a + 1;
            }
        }
    }
    for (int i = 0; i < 6; ++i) {
        double* row = l_6x10 + 10 * i;
        row[0] = dot3(dv[0][i], dv[0][i]);
        row[1] = 2.0 * dot3(dv[0][i], dv[1][i]);
        row[2] = dot3(dv[1][i], dv[1][i]);
        row[3] = 2.0 * dot3(dv[0][i], dv[2][i]);
        row[4] = 2.0 * dot3(dv[1][i], dv[2][i]);
        row[5] = dot3(dv[2][i], dv[2][i]);
        row[6] = 2.0 * dot3(dv[0][i], dv[3][i]);
        row[7] = 2.0 * dot3(dv[1][i], dv[3][i]);
        row[8] = 2.0 * dot3(dv[2][i], dv[3][i]);
        row[9] = dot3(dv[3][i], dv[3][i]);
    }
}

void OpenCvOwnedEpnp::computeRho(double* rho) const {
    rho[0] = squaredDistance3(cws_[0].data(), cws_[1].data());
    rho[1] = squaredDistance3(cws_[0].data(), cws_[2].data());
    rho[2] = squaredDistance3(cws_[0].data(), cws_[3].data());
    rho[3] = squaredDistance3(cws_[1].data(), cws_[2].data());
    rho[4] = squaredDistance3(cws_[1].data(), cws_[3].data());
    rho[5] = squaredDistance3(cws_[2].data(), cws_[3].data());
}

// betas_approx_1 = [B11 B12 B13 B14]
void OpenCvOwnedEpnp::findBetasApprox1(const double* l_6x10, const double* rho, double* betas) const {
    double l_6x4[6 * 4];
    double b4[4] = {};
    for (int i = 0; i < 6; ++i) {
        l_6x4[4 * i] = l_6x10[10 * i];
        l_6x4[4 * i + 1] = l_6x10[10 * i + 1];
        l_6x4[4 * i + 2] = l_6x10[10 * i + 3];
        l_6x4[4 * i + 3] = l_6x10[10 * i + 6];
    }
    CvMat c_l = cvMat(6, 4, CV_64F, l_6x4);
    CvMat c_rho = cvMat(6, 1, CV_64F, const_cast<double*>(rho));
    CvMat c_b4 = cvMat(4, 1, CV_64F, b4);
    cvSolve(&c_l, &c_rho, &c_b4, CV_SVD);
    if (b4[0] < 0) {
        betas[0] = std::sqrt(-b4[0]);
        betas[1] = -b4[1] / betas[0];
        betas[2] = -b4[2] / betas[0];
        betas[3] = -b4[3] / betas[0];
    } else {
        betas[0] = std::sqrt(b4[0]);
        betas[1] = b4[1] / betas[0];
        betas[2] = b4[2] / betas[0];
        betas[3] = b4[3] / betas[0];
    }
}

// betas_approx_2 = [B11 B12 B22]
void OpenCvOwnedEpnp::findBetasApprox2(const double* l_6x10, const double* rho, double* betas) const {
    double l_6x3[6 * 3];
    double b3[3] = {};
    for (int i = 0; i < 6; ++i) {
        l_6x3[3 * i] = l_6x10[10 * i];
        l_6x3[3 * i + 1] = l_6x10[10 * i + 1];
        l_6x3[3 * i + 2] = l_6x10[10 * i + 2];
    }
    CvMat c_l = cvMat(6, 3, CV_64F, l_6x3);
    CvMat c_rho = cvMat(6, 1, CV_64F, const_cast<double*>(rho));
    CvMat c_b3 = cvMat(3, 1, CV_64F, b3);
    cvSolve(&c_l, &c_rho, &c_b3, CV_SVD);
    if (b3[0] < 0) {
        betas[0] = std::sqrt(-b3[0]);
        betas[1] = (b3[2] < 0) ? std::sqrt(-b3[2]) : 0.0;
    } else {
        betas[0] = std::sqrt(b3[0]);
        betas[1] = (b3[2] > 0) ? std::sqrt(b3[2]) : 0.0;
    }
    if (b3[1] < 0) {
        betas[0] = -betas[0];
    }
    betas[2] = 0.0;
    betas[3] = 0.0;
}

// betas_approx_3 = [B11 B12 B22 B13 B23]
void OpenCvOwnedEpnp::findBetasApprox3(const double* l_6x10, const double* rho, double* betas) const {
    double l_6x5[6 * 5];
    double b5[5] = {};
    for (int i = 0; i < 6; ++i) {
        for (int j = 0; j < 5; ++j) {
            l_6x5[5 * i + j] = l_6x10[10 * i + j];
        }
    }
    CvMat c_l = cvMat(6, 5, CV_64F, l_6x5);
    CvMat c_rho = cvMat(6, 1, CV_64F, const_cast<double*>(rho));
    CvMat c_b5 = cvMat(5, 1, CV_64F, b5);
    cvSolve(&c_l, &c_rho, &c_b5, CV_SVD);
    if (b5[0] < 0) {
        betas[0] = std::sqrt(-b5[0]);
        betas[1] = (b5[2] < 0) ? std::sqrt(-b5[2]) : 0.0;
    } else {
        betas[0] = std::sqrt(b5[0]);
        betas[1] = (b5[2] > 0) ? std::sqrt(b5[2]) : 0.0;
    }
    if (b5[1] < 0) {
        betas[0] = -betas[0];
    }
    betas[2] = b5[3] / betas[0];
    betas[3] = 0.0;
}

void OpenCvOwnedEpnp::gaussNewton(const double* l_6x10, const double* rho, double* betas) {
    constexpr int kIterations = 5;
    double a[6 * 4];
    double b[6];
    double x[4] = {};
    for (int k = 0; k < kIterations; ++k) {
        for (int i = 0; i < 6; ++i) {
            const double* rowL = l_6x10 + i * 10;
            double* rowA = a + i * 4;
            rowA[0] = 2 * rowL[0] * betas[0] + rowL[1] * betas[1] + rowL[3] * betas[2] + rowL[6] * betas[3];
            rowA[1] = rowL[1] * betas[0] + 2 * rowL[2] * betas[1] + rowL[4] * betas[2] + rowL[7] * betas[3];
            rowA[2] = rowL[3] * betas[0] + rowL[4] * betas[1] + 2 * rowL[5] * betas[2] + rowL[8] * betas[3];
            rowA[3] = rowL[6] * betas[0] + rowL[7] * betas[1] + rowL[8] * betas[2] + 2 * rowL[9] * betas[3];
            b[i] = rho[i] -
                   (rowL[0] * betas[0] * betas[0] + rowL[1] * betas[0] * betas[1] + rowL[2] * betas[1] * betas[1] +
                    rowL[3] * betas[0] * betas[2] + rowL[4] * betas[1] * betas[2] + rowL[5] * betas[2] * betas[2] +
                    rowL[6] * betas[0] * betas[3] + rowL[7] * betas[1] * betas[3] + rowL[8] * betas[2] * betas[3] +
                    rowL[9] * betas[3] * betas[3]);
        }
        // A stopped solve leaves x as it was: the previous step is taken again.
        qr_solve(a, 6, 4, b, x);
        for (int i = 0; i < 4; ++i) {
            betas[i] += x[i];
        }
    }
}

void OpenCvOwnedEpnp::qr_solve(double* A, int nr, int nc, double* b, double* X) {
    if (nr <= 0 || nc <= 0) {
        return;
    }
    RASSERT(nr <= static_cast<int>(A1.size()) && nc <= static_cast<int>(A2.size()), nr, nc);
    double* pA = A;
    for (int k = 0; k < nc; ++k) {
        // The scale runs over rows k .. nr-2: the last row takes no part,
        // which keeps the hypotheses equal to those of OpenCV's EPnP.
        double eta = std::fabs(pA[k * nc + k]);
        for (int i = k + 1; i < nr - 1; ++i) {
            eta = std::max(eta, std::fabs(pA[i * nc + k]));
        }
        if (eta == 0.0) {
            A1[k] = 0.0;
            A2[k] = 0.0;
            return;
        }
        const double inv_eta = 1.0 / eta;
        double sum = 0.0;
        for (int i = k; i < nr; ++i) {
            pA[i * nc + k] *= inv_eta;
            sum += pA[i * nc + k] * pA[i * nc + k];
        }
        double sigma = std::sqrt(sum);
        if (pA[k * nc + k] < 0) {
            sigma = -sigma;
        }
        pA[k * nc + k] += sigma;
        A1[k] = sigma * pA[k * nc + k];
        A2[k] = -eta * sigma;
        for (int j = k + 1; j < nc; ++j) {
            double s = 0.0;
            for (int i = k; i < nr; ++i) {
                s += pA[i * nc + k] * pA[i * nc + j];
            }
            const double tau = s / A1[k];
            for (int i = k; i < nr; ++i) {
                pA[i * nc + j] -= tau * pA[i * nc + k];
            }
        }
    }
    for (int j = 0; j < nc; ++j) {
        double s = 0.0;
        for (int i = j; i < nr; ++i) {
            s += pA[i * nc + j] * b[i];
        }
        const double tau = s / A1[j];
        for (int i = j; i < nr; ++i) {
            b[i] -= tau * pA[i * nc + j];
        }
    }
    X[nc - 1] = b[nc - 1] / A2[nc - 1];
    for (int i = nc - 2; i >= 0; --i) {
        double s = 0.0;
        for (int j = i + 1; j < nc; ++j) {
            s += pA[i * nc + j] * X[j];
        }
        X[i] = (b[i] - s) / A2[i];
    }
}

void OpenCvOwnedEpnp::estimateRAndT(double R[3][3], double t[3]) {
    double pc0[3] = {};
    double pw0[3] = {};
    for (int i = 0; i < kN; ++i) {
        for (int j = 0; j < 3; ++j) {
            pc0[j] += pcs_[3 * i + j];
            pw0[j] += pws_[3 * i + j];
        }
    }
    for (int j = 0; j < 3; ++j) {
        pc0[j] /= kN;
        pw0[j] /= kN;
    }

    double abt[3 * 3] = {};
    double abt_d[3] = {};
    double abt_u[3 * 3] = {};
    double abt_v[3 * 3] = {};
    for (int i = 0; i < kN; ++i) {
        const double* pc = &pcs_[3 * i];
        const double* pw = &pws_[3 * i];
        for (int j = 0; j < 3; ++j) {
            abt[3 * j] += (pc[j] - pc0[j]) * (pw[0] - pw0[0]);
            abt[3 * j + 1] += (pc[j] - pc0[j]) * (pw[1] - pw0[1]);
            abt[3 * j + 2] += (pc[j] - pc0[j]) * (pw[2] - pw0[2]);
        }
    }
    CvMat c_abt = cvMat(3, 3, CV_64F, abt);
    CvMat c_abt_d = cvMat(3, 1, CV_64F, abt_d);
    CvMat c_abt_u = cvMat(3, 3, CV_64F, abt_u);
    CvMat c_abt_v = cvMat(3, 3, CV_64F, abt_v);
    cvSVD(&c_abt, &c_abt_d, &c_abt_u, &c_abt_v, CV_SVD_MODIFY_A);

    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            R[i][j] = dot3(abt_u + 3 * i, abt_v + 3 * j);
        }
    }
    const double det = R[0][0] * R[1][1] * R[2][2] + R[0][1] * R[1][2] * R[2][0] + R[0][2] * R[1][0] * R[2][1] -
                       R[0][2] * R[1][1] * R[2][0] - R[0][1] * R[1][0] * R[2][2] - R[0][0] * R[1][2] * R[2][1];
    if (det < 0) {
        R[2][0] = -R[2][0];
        R[2][1] = -R[2][1];
        R[2][2] = -R[2][2];
    }
    t[0] = pc0[0] - dot3(R[0], pw0);
    t[1] = pc0[1] - dot3(R[1], pw0);
    t[2] = pc0[2] - dot3(R[2], pw0);
}

double OpenCvOwnedEpnp::computeRAndT(const double* ut, const double* betas, double R[3][3], double t[3]) {
    for (int j = 0; j < 4; ++j) {
        ccs_[j] = {0.0, 0.0, 0.0};
    }
    for (int i = 0; i < 4; ++i) {
        const double* v = ut + 12 * (11 - i);
        for (int j = 0; j < 4; ++j) {
            for (int k = 0; k < 3; ++k) {
                ccs_[j][k] += betas[i] * v[3 * j + k];
            }
        }
    }
    for (int i = 0; i < kN; ++i) {
        const double* a = &alphas_[4 * i];
        double* pc = &pcs_[3 * i];
        for (int j = 0; j < 3; ++j) {
            pc[j] = a[0] * ccs_[0][j] + a[1] * ccs_[1][j] + a[2] * ccs_[2][j] + a[3] * ccs_[3][j];
        }
    }
    // The null space fixes the control points only up to sign; the points
    // must lie in front of the camera.
    if (pcs_[2] < 0.0) {
        for (auto& cc : ccs_) {
            for (double& value : cc) {
                value = -value;
            }
        }
        for (double& value : pcs_) {
            value = -value;
        }
    }
    estimateRAndT(R, t);
    return reprojectionError(R, t);
}

double OpenCvOwnedEpnp::reprojectionError(const double R[3][3], const double t[3]) const {
    double sum = 0.0;
    for (int i = 0; i < kN; ++i) {
        const double* pw = &pws_[3 * i];
        const double xc = dot3(R[0], pw) + t[0];
        const double yc = dot3(R[1], pw) + t[1];
        const double inv_zc = 1.0 / (dot3(R[2], pw) + t[2]);
        const double ue = uc_ + fu_ * xc * inv_zc;
        const double ve = vc_ + fv_ * yc * inv_zc;
        const double u = us_[2 * i];
        const double v = us_[2 * i + 1];
        sum += std::sqrt((u - ue) * (u - ue) + (v - ve) * (v - ve));
    }
    return sum / kN;
}

int OpenCvOwnedEpnp::selectApproximation(const std::array<double, 3>& errors) {
    int best = 0;
    if (errors[1] < errors[0]) {
        best = 1;
    }
    if (errors[2] < errors[best]) {
        best = 2;
    }
    return best;
}

void OpenCvOwnedEpnp::compute_pose(cv::Mat& R, cv::Mat& t, bool use_opencv_symmetric_mtm) {
    chooseControlPoints();
    computeBarycentricCoordinates();

    double m[2 * kN * 12];
    fillM(m);
    cv::Mat M(2 * kN, 12, CV_64F, m);
    double mtm[12 * 12];
    double d[12];
    double ut[12 * 12];
    cv::Mat MtM(12, 12, CV_64F, mtm);
    cv::mulTransposed(M, MtM, true);
    if (use_opencv_symmetric_mtm) {
        cv::Mat values(12, 1, CV_64F, d);
        cv::Mat vectors(12, 12, CV_64F, ut);
        const bool solved = cv::eigen(MtM, values, vectors);
        RASSERT(solved);
    } else {
        CvMat c_mtm = cvMat(12, 12, CV_64F, mtm);
        CvMat c_d = cvMat(12, 1, CV_64F, d);
        CvMat c_ut = cvMat(12, 12, CV_64F, ut);
        cvSVD(&c_mtm, &c_d, &c_ut, nullptr, CV_SVD_MODIFY_A | CV_SVD_U_T);
    }

    double l_6x10[6 * 10];
    double rho[6];
    computeL6x10(ut, l_6x10);
    computeRho(rho);

    double betas[3][4];
    double rs[3][3][3];
    double ts[3][3];
    std::array<double, 3> errors{};

    findBetasApprox1(l_6x10, rho, betas[0]);
    gaussNewton(l_6x10, rho, betas[0]);
    errors[0] = computeRAndT(ut, betas[0], rs[0], ts[0]);

    findBetasApprox2(l_6x10, rho, betas[1]);
    gaussNewton(l_6x10, rho, betas[1]);
    errors[1] = computeRAndT(ut, betas[1], rs[1], ts[1]);

    findBetasApprox3(l_6x10, rho, betas[2]);
    gaussNewton(l_6x10, rho, betas[2]);
    errors[2] = computeRAndT(ut, betas[2], rs[2], ts[2]);

    const int chosen = selectApproximation(errors);
    R.create(3, 3, CV_64F);
    t.create(3, 1, CV_64F);
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            R.at<double>(i, j) = rs[chosen][i][j];
        }
        t.at<double>(i, 0) = ts[chosen][i];
    }
}

bool solveOpenCvOwnedEpnp(const std::array<cv::Point3f, 5>& points, const std::array<cv::Point2f, 5>& rays,
                          OwnedEpnpPose* result, bool use_opencv_symmetric_mtm) {
    RASSERT(result != nullptr);
    const cv::Mat camera_matrix = cv::Mat::eye(3, 3, CV_64F);
    std::array<cv::Point3f, 5> point_copy = points;
    std::array<cv::Point2f, 5> ray_copy = rays;
    const cv::Mat object_points(5, 1, CV_32FC3, point_copy.data());
    const cv::Mat image_points(5, 1, CV_32FC2, ray_copy.data());
    OpenCvOwnedEpnp solver(camera_matrix, object_points, image_points);
    cv::Mat R;
    cv::Mat t;
    solver.compute_pose(R, t, use_opencv_symmetric_mtm);
    cv::Mat rotation_vector;
    cv::Rodrigues(R, rotation_vector);
    RASSERT(rotation_vector.rows == 3 && rotation_vector.cols == 1 && rotation_vector.type() == CV_64F && t.rows == 3 &&
                t.cols == 1 && t.type() == CV_64F,
            rotation_vector.rows, rotation_vector.cols, t.rows, t.cols);
    for (int i = 0; i < 3; ++i) {
        result->rotation_vector[i] = rotation_vector.at<double>(i, 0);
        result->translation[i] = t.at<double>(i, 0);
    }
    return true;
}

}  // namespace kestrivan::algorithms::sfm::geometry
