// Byte flags in a buffer read as 32-bit words (bytes need no 8-bit storage
// support this way): byte k is bits 8 (k % 4) .. 8 (k % 4) + 7 of word k / 4.
// Neighbouring invocations share words, so writes are atomic. Needs a buffer
// `flag_words` whose size the host rounds up to whole words.

void setFlagByte(uint k, uint value) {
    const uint shift = 8u * (k & 3u);
    atomicAnd(flag_words[k >> 2], ~(0xFFu << shift));
    atomicOr(flag_words[k >> 2], (value & 0xFFu) << shift);
}

void orFlagByte(uint k, uint value) {
    atomicOr(flag_words[k >> 2], (value & 0xFFu) << (8u * (k & 3u)));
}
