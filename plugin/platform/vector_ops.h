// Vector routines for the IO path: no allocation, no locks.
#pragma once

#include <cstddef>

using vDSP_Stride = long;
using vDSP_Length = unsigned long;

// C[i * IC] = A[i * IA] * *B for i < N. A and C may be the same buffer.
void vDSP_vsmul(const float* A, vDSP_Stride IA, const float* B, float* C, vDSP_Stride IC,
                vDSP_Length N);
// C[i * IC] = 0 for i < N.
void vDSP_vclr(float* C, vDSP_Stride IC, vDSP_Length N);
