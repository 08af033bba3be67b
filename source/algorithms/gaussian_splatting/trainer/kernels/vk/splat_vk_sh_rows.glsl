// SH gradients of one row as the Adam programs read them: dense (3c a row),
// DC-only (3 a row) or factorized (c + 2 a row: the colour gradient, then the
// basis values Y1 .. Y(c-1); the DC basis value is the constant Y0).

const float kShY0 = 0.282094806432724;
const uint kGradientDense = 0u;
const uint kGradientDcOnly = 1u;
const uint kGradientFactorized = 2u;

#define SH_GRADIENT(grad, row, j, coefficients, mode)                                                    \
    ((mode) == kGradientFactorized                                                                      \
         ? grad[(row) * ((coefficients) + 2u) + (j) % 3u] *                                             \
               ((j) < 3u ? kShY0 : grad[(row) * ((coefficients) + 2u) + 2u + (j) / 3u])                 \
         : ((mode) == kGradientDcOnly ? ((j) < 3u ? grad[(row) * 3u + (j)] : 0.0)                        \
                                      : grad[(row) * 3u * (coefficients) + (j)]))
