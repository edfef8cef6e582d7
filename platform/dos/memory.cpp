// The memory routines g++ may call even when it inlines most copies.
#include <cstddef>

extern "C" {

void* memcpy(void* target, const void* source, size_t size)
{
    // rep movsb moves target itself along, so the start is kept here for the return value.
    void* result = target;
    asm volatile("rep movsb" : "+D"(target), "+S"(source), "+c"(size) : : "memory");
    return result;
}

void* memset(void* target, int value, size_t size)
{
    void* result = target;
    asm volatile("rep stosb" : "+D"(target), "+c"(size) : "a"(value) : "memory");
    return result;
}

// Overlapping with the target above the source: copy from the end down.
void* memmove(void* target, const void* source, size_t size)
{
    // Copying upward also suits a target overlapping from below: each source byte is read before
    // it is overwritten. Size 0 always takes this branch.
    if (target <= source || static_cast<const char*>(source) + size <= target) {
        return memcpy(target, source, size);
    }
    void* result = target;
    // At least one byte remains here, so size - 1 cannot wrap; 5 bytes from 10 to 12 start at 14
    // and 16.
    char* last = static_cast<char*>(target) + size - 1;
    const char* lastSource = static_cast<const char*>(source) + size - 1;
    // The cld matters: compiled code and memcpy and memset here rely on a clear direction flag.
    asm volatile("std\n\t"
                 "rep movsb\n\t"
                 "cld"
                 : "+D"(last), "+S"(lastSource), "+c"(size)
                 :
                 : "memory");
    return result;
}

int memcmp(const void* a, const void* b, size_t size)
{
    // Bytes compare as unsigned, so 0x80 ranks above 0x7F.
    const unsigned char* x = static_cast<const unsigned char*>(a);
    const unsigned char* y = static_cast<const unsigned char*>(b);
    for (size_t i = 0; i < size; ++i) {
        if (x[i] != y[i]) {
            return x[i] < y[i] ? -1 : 1;
        }
    }
    return 0;
}
}
