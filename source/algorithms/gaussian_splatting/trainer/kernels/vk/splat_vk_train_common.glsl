// Helpers shared by the trainer's programs: float atomics on 32-bit words,
// bfloat16 and binary16 halves, and byte reads of word buffers.

// Adds to a float stored by bit pattern with a compare-and-swap loop (no
// float atomics on every device); the first read is an atomic OR of 0.
#define ATOMIC_ADD_FLOAT(words, index, value)                                              \
    {                                                                                      \
        uint expected_ = atomicOr(words[index], 0u);                                      \
        for (;;) {                                                                         \
            const uint desired_ = floatBitsToUint(uintBitsToFloat(expected_) + (value));  \
            const uint seen_ = atomicCompSwap(words[index], expected_, desired_);         \
            if (seen_ == expected_) {                                                      \
                break;                                                                     \
            }                                                                              \
            expected_ = seen_;                                                             \
        }                                                                                  \
    }

// Round to nearest even on the upper 16 bits; any NaN becomes 0x7FC0.
uint floatToBf16(float value) {
    const uint u = floatBitsToUint(value);
    if ((u & 0x7F800000u) == 0x7F800000u && (u & 0x7FFFFFu) != 0u) {
        return 0x7FC0u;
    }
    return ((u + 0x7FFFu + ((u >> 16) & 1u)) >> 16) & 0xFFFFu;
}

float bf16ToFloat(uint bits) {
    return uintBitsToFloat((bits & 0xFFFFu) << 16);
}

float halfToFloat(uint bits) {
    return unpackHalf2x16(bits & 0xFFFFu).x;
}

uint floatToHalf(float value) {
    return packHalf2x16(vec2(value, 0.0)) & 0xFFFFu;
}

// The low (even index) or high (odd index) half of a word.
uint halfOfWord(uint word, uint index) {
    return (index & 1u) == 0u ? (word & 0xFFFFu) : (word >> 16);
}
