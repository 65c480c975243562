// Scale and clear loops, shaped so that the compiler vectorises the unit-stride paths.
#include "platform/vector_ops.h"

void vDSP_vsmul(const float* A, vDSP_Stride IA, const float* B, float* C, vDSP_Stride IC,
                vDSP_Length N) {
    const float scale = *B;
    if (IA == 1 && IC == 1) {
        for (vDSP_Length i = 0; i < N; ++i) C[i] = A[i] * scale;
        return;
    }
    for (vDSP_Length i = 0; i < N; ++i) C[i * IC] = A[i * IA] * scale;
}

void vDSP_vclr(float* C, vDSP_Stride IC, vDSP_Length N) {
    if (IC == 1) {
        for (vDSP_Length i = 0; i < N; ++i) C[i] = 0.0f;
        return;
    }
    for (vDSP_Length i = 0; i < N; ++i) C[i * IC] = 0.0f;
}
