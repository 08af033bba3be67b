#version 450

// Reports a failed check through the assertion slot when asked to: mode 1
// writes the pushed code and line, mode 2 damages the trailing guard word.

layout(local_size_x = 1, local_size_y = 1, local_size_z = 1) in;

layout(std430, set = 0, binding = 0) writeonly buffer Output {
    uint values[];
};

layout(std430, set = 1, binding = 0) buffer Rassert {
    uint guard_front;
    uint code;
    uint line;
    uint guard_back;
} rassert_slot;

layout(push_constant) uniform Params {
    uint mode;
    uint code;
    uint line;
    uint value;
} params;

void main() {
    values[0] = params.value;
    if (params.mode == 1u) {
        rassert_slot.code = params.code;
        rassert_slot.line = params.line;
    } else if (params.mode == 2u) {
        rassert_slot.guard_back = 0u;
    }
}
