// Vector arithmetic shared by the vector library and the fast builtins. All of it is single precision, and
// where a formula fuses a multiply with an add it rounds once, so every caller gets the same bits.
#pragma once

#include <math.h>

struct Vec3
{
    float c[3];
};

inline float vec_dot(const Vec3& a, const Vec3& b)
{
    return fmaf(a.c[2], b.c[2], fmaf(a.c[0], b.c[0], a.c[1] * b.c[1]));
}

inline float vec_magnitude(const Vec3& v)
{
    return sqrtf(vec_dot(v, v));
}

// No test for zero length: the zero vector gives NaN components.
inline Vec3 vec_normalize(const Vec3& v)
{
    float inv = 1.0f / vec_magnitude(v);
    return {{v.c[0] * inv, v.c[1] * inv, v.c[2] * inv}};
}

inline Vec3 vec_cross(const Vec3& a, const Vec3& b)
{
    return {{fmaf(a.c[1], b.c[2], -(b.c[1] * a.c[2])), fmaf(a.c[2], b.c[0], -(b.c[2] * a.c[0])), fmaf(a.c[0], b.c[1], -(b.c[0] * a.c[1]))}};
}

template<float (*op)(float)>
Vec3 vec_map(const Vec3& v)
{
    return {{op(v.c[0]), op(v.c[1]), op(v.c[2])}};
}

inline float vec_sign(float x)
{
    return x > 0 ? 1.0f : x < 0 ? -1.0f : 0.0f;
}

// The first component whose bounds are out of order (a NaN bound counts as such), or -1 when there is none.
inline int vec_badclampbound(const Vec3& lo, const Vec3& hi)
{
    for (int i = 0; i < 3; ++i)
        if (!(lo.c[i] <= hi.c[i]))
            return i;
    return -1;
}

inline Vec3 vec_clamp(const Vec3& v, const Vec3& lo, const Vec3& hi)
{
    Vec3 r;
    for (int i = 0; i < 3; ++i)
    {
        float low = v.c[i] < lo.c[i] ? lo.c[i] : v.c[i];
        r.c[i] = hi.c[i] < low ? hi.c[i] : low;
    }
    return r;
}

// One step of min and max over several vectors: a component is replaced only by a strictly smaller (greater)
// one, so a NaN never replaces and a NaN already there stays.
inline void vec_takemin(Vec3& r, const Vec3& v)
{
    for (int i = 0; i < 3; ++i)
        if (v.c[i] < r.c[i])
            r.c[i] = v.c[i];
}

inline void vec_takemax(Vec3& r, const Vec3& v)
{
    for (int i = 0; i < 3; ++i)
        if (v.c[i] > r.c[i])
            r.c[i] = v.c[i];
}

inline Vec3 vec_lerp(const Vec3& a, const Vec3& b, float t)
{
    if (t == 1.0f)
        return b;
    Vec3 r;
    for (int i = 0; i < 3; ++i)
        r.c[i] = fmaf(b.c[i] - a.c[i], t, a.c[i]);
    return r;
}
