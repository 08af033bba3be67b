#include "algorithms/gaussian_splatting/gaussian_splat_camera_projection.h"

#include <algorithm>
#include <cmath>

namespace kestrivan::algorithms::gaussian_splatting {

double cameraMaximumAngularRadius(const GaussianSplatCamera& camera) {
    const auto width = static_cast<double>(camera.image_width);
    const auto height = static_cast<double>(camera.image_height);
    double r = 0.0;
    if (camera.consumed_image_radius_pixels > 0.0) {
        r = camera.consumed_image_radius_pixels / std::min(camera.fx, camera.fy) +
            std::hypot((width / 2.0 - camera.cx) / camera.fx, (height / 2.0 - camera.cy) / camera.fy);
    } else {
        for (const double x : {0.0, width}) {
            for (const double y : {0.0, height}) {
                r = std::max(r, std::hypot((x - camera.cx) / camera.fx, (y - camera.cy) / camera.fy));
            }
        }
    }
    if (camera.camera_model == kGaussianSplatCameraEquisolid) {
        // rho = 2 sin(theta / 2) reaches at most 2, at theta = pi.
        return r < 2.0 ? 2.0 * std::asin(r / 2.0) : 3.141592653589793;
    }
    return r;
}

CameraPointProjection projectCameraPointWithJacobian(const GaussianSplatCamera& camera,
                                                     const Eigen::Vector3d& point) {
    CameraPointProjection result;
    if (!point.allFinite() || !(camera.fx > 0.0) || !(camera.fy > 0.0)) {
        return result;
    }
    const double x = point.x();
    const double y = point.y();
    const double z = point.z();

    if (camera.camera_model == kGaussianSplatCameraPinhole) {
        if (!(z > 0.0)) {
            return result;
        }
        result.pixel = {x * camera.fx / z + camera.cx, y * camera.fy / z + camera.cy};
        result.jacobian << camera.fx / z, 0.0, -camera.fx * x / (z * z), //
            0.0, camera.fy / z, -camera.fy * y / (z * z);
    } else {
        // Normalised plane point and its derivative by the camera point.
        double xn = 0.0;
        double yn = 0.0;
        Eigen::Matrix<double, 2, 3> normalised_by_point;
        const auto perspective = [&] {
            xn = x / z;
            yn = y / z;
            normalised_by_point << 1.0 / z, 0.0, -x / (z * z), //
                0.0, 1.0 / z, -y / (z * z);
        };
        if (camera.camera_model == kGaussianSplatCameraFrame) {
            if (!(z > 0.0)) {
                return result;
            }
            perspective();
            if (xn * xn + yn * yn > 4.0) {
                return result;
            }
        } else if (camera.camera_model == kGaussianSplatCameraEquidistant ||
                   camera.camera_model == kGaussianSplatCameraEquisolid) {
            const double r = std::hypot(x, y);
            if (r <= std::max(1.0, std::abs(z)) * 1e-6) {
                // On the axis the fisheye is the perspective map to first
                // order; its radial formula would divide by r.
                if (!(z > 0.0)) {
                    return result;
                }
                perspective();
            } else {
                const double rho2 = r * r + z * z;
                if (!(rho2 > 0.0)) {
                    return result;
                }
                const double theta = std::atan2(r, z);
                double rho_d = theta;
                double drho_d_dtheta = 1.0;
                if (camera.camera_model == kGaussianSplatCameraEquisolid) {
                    rho_d = 2.0 * std::sin(theta / 2.0);
                    drho_d_dtheta = std::cos(theta / 2.0);
                }
                // xn = x s, yn = y s with s = rho_d(theta(r, z)) / r:
                //   ds/dr = (rho_d' z / rho^2 r - rho_d) / r^2,  ds/dz = -rho_d' / rho^2.
                const double s = rho_d / r;
                const double ds_dr = (drho_d_dtheta * (z / rho2) * r - rho_d) / (r * r);
                const double ds_dz = drho_d_dtheta * (-r / rho2) / r;
                const double ds_dx = ds_dr * x / r;
                const double ds_dy = ds_dr * y / r;
                xn = x * s;
                yn = y * s;
                normalised_by_point << s + x * ds_dx, x * ds_dy, x * ds_dz, //
                    y * ds_dx, s + y * ds_dy, y * ds_dz;
            }
        } else {
            return result;
        }

        const double s2 = xn * xn + yn * yn;
        const double radial =
            1.0 + camera.k1 * s2 + camera.k2 * s2 * s2 + camera.k3 * s2 * s2 * s2 + camera.k4 * s2 * s2 * s2 * s2;
        const double dradial_ds2 =
            camera.k1 + 2.0 * camera.k2 * s2 + 3.0 * camera.k3 * s2 * s2 + 4.0 * camera.k4 * s2 * s2 * s2;
        const double dx = camera.p1 * (s2 + 2.0 * xn * xn) + 2.0 * camera.p2 * xn * yn;
        const double dy = camera.p2 * (s2 + 2.0 * yn * yn) + 2.0 * camera.p1 * xn * yn;
        const double g = 1.0 + camera.p3 * s2 + camera.p4 * s2 * s2;
        const double dg_ds2 = camera.p3 + 2.0 * camera.p4 * s2;
        const double xd = xn * radial + dx * g;
        const double yd = yn * radial + dy * g;

        // d(dx)/d(xn, yn) and d(dy)/d(xn, yn), with d s2 = 2 xn dxn + 2 yn dyn.
        const double ddx_dxn = 6.0 * camera.p1 * xn + 2.0 * camera.p2 * yn;
        const double ddx_dyn = 2.0 * camera.p1 * yn + 2.0 * camera.p2 * xn;
        const double ddy_dxn = 2.0 * camera.p2 * xn + 2.0 * camera.p1 * yn;
        const double ddy_dyn = 6.0 * camera.p2 * yn + 2.0 * camera.p1 * xn;
        Eigen::Matrix2d distorted_by_normalised;
        distorted_by_normalised(0, 0) =
            radial + xn * dradial_ds2 * 2.0 * xn + ddx_dxn * g + dx * dg_ds2 * 2.0 * xn;
        distorted_by_normalised(0, 1) = xn * dradial_ds2 * 2.0 * yn + ddx_dyn * g + dx * dg_ds2 * 2.0 * yn;
        distorted_by_normalised(1, 0) = yn * dradial_ds2 * 2.0 * xn + ddy_dxn * g + dy * dg_ds2 * 2.0 * xn;
        distorted_by_normalised(1, 1) =
            radial + yn * dradial_ds2 * 2.0 * yn + ddy_dyn * g + dy * dg_ds2 * 2.0 * yn;
        Eigen::Matrix2d pixel_by_distorted;
        pixel_by_distorted << camera.fx, camera.b2, //
            0.0, camera.fy;

        result.pixel = {camera.fx * xd + camera.cx + camera.b2 * yd, camera.fy * yd + camera.cy};
        result.jacobian = pixel_by_distorted * distorted_by_normalised * normalised_by_point;
    }
    result.valid = result.pixel.allFinite() && result.jacobian.allFinite();
    return result;
}

} // namespace kestrivan::algorithms::gaussian_splatting
