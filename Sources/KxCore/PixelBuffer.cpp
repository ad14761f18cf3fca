// NV12 picture storage: one aligned block per picture, rows padded to 64 bytes.
#include "KxCore/PixelBuffer.h"

#include <cstdlib>

namespace kx {

namespace {
// Integer division makes this work for any non-zero a, not just powers of two: 1000 at 64 gives
// 1063 / 64 = 16, so 1024.
size_t alignUp(size_t v, size_t a) { return (v + a - 1) / a * a; }
// Judges the size while it is still 64-bit. Both create functions narrow to int only after this
// passes, so a huge size is refused rather than wrapped into a valid one.
bool validSize(int64_t width, int64_t height) {
    return width >= 1 && height >= 1 && width <= PixelBuffer::kMaxDimension && height <= PixelBuffer::kMaxDimension;
}
}  // namespace

PixelBuffer::PixelBuffer(int width, int height, const PixelBufferAttributes &attributes)
    : width_(width), height_(height), attributes_(attributes) {}

// Pairs with posix_memalign in allocate. If that failed, storage_ is still null and free does
// nothing.
PixelBuffer::~PixelBuffer() { free(storage_); }

bool PixelBuffer::allocate() {
    const size_t align = attributes_.gpuCompatible ? kRowAlignment : 16;
    strides_[0] = alignUp(planeRowBytes(0), align);
    strides_[1] = alignUp(planeRowBytes(1), align);
    const size_t lumaBytes = strides_[0] * size_t(planeHeight(0));
    const size_t chromaBytes = strides_[1] * size_t(planeHeight(1));
    void *block = nullptr;
    // Both strides are multiples of align, so lumaBytes is too and plane 1 starts on an aligned
    // address. A 1000 x 500 picture with 64-byte rows takes 1024 * 500 luma and 1024 * 250 chroma
    // bytes.
    if (posix_memalign(&block, kRowAlignment, lumaBytes + chromaBytes) != 0) return false;
    storage_ = static_cast<uint8_t *>(block);
    planes_[0] = storage_;
    planes_[1] = storage_ + lumaBytes;
    return true;
}

PixelBufferRef PixelBuffer::create(int64_t width, int64_t height, const PixelBufferAttributes &attributes) {
    if (!validSize(width, height)) return nullptr;
    std::unique_ptr<PixelBuffer> buffer(new PixelBuffer(int(width), int(height), attributes));
    if (!buffer->allocate()) return nullptr;
    return PixelBufferRef(buffer.release());
}

PixelBufferPool::PixelBufferPool(int width, int height, const PixelBufferAttributes &attributes, size_t maxIdle)
    : width_(width), height_(height), attributes_(attributes), state_(std::make_shared<State>()) {
    state_->maxIdle = maxIdle;
    state_->idle.reserve(maxIdle);  // returning a buffer must never allocate
}

std::shared_ptr<PixelBufferPool> PixelBufferPool::create(int64_t width, int64_t height,
                                                         const PixelBufferAttributes &attributes, size_t maxIdle) {
    if (!validSize(width, height)) return nullptr;
    return std::shared_ptr<PixelBufferPool>(new PixelBufferPool(int(width), int(height), attributes, maxIdle));
}

// Reuses the buffer returned last, or allocates one outside the lock so that other threads do not
// wait for the allocation. A recycled buffer still holds its old pixels, so callers must not count
// on a blank picture.
PixelBufferRef PixelBufferPool::acquire() {
    std::unique_ptr<PixelBuffer> buffer;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        if (!state_->idle.empty()) {
            buffer = std::move(state_->idle.back());
            state_->idle.pop_back();
        }
    }
    if (!buffer) {
        buffer.reset(new PixelBuffer(width_, height_, attributes_));
        if (!buffer->allocate()) return nullptr;
        std::lock_guard<std::mutex> lock(state_->mutex);
        // Counts buffers newly allocated with success; reuse leaves it alone.
        state_->created++;
    }
    buffer->matrix = ColorMatrix::unset;
    buffer->primaries = ColorPrimaries::unset;
    buffer->transfer = TransferFunction::unset;
    // The deleter holds the pool state weakly: buffers outliving their pool are simply freed.
    std::weak_ptr<State> weak = state_;
    // Runs when the last reference goes. The size check keeps idle within the capacity the
    // constructor reserved; a surplus buffer falls through to the delete, which runs after the
    // lock is released.
    return PixelBufferRef(buffer.release(), [weak](PixelBuffer *b) {
        if (auto state = weak.lock()) {
            std::lock_guard<std::mutex> lock(state->mutex);
            if (state->idle.size() < state->maxIdle) {
                state->idle.emplace_back(b);
                return;
            }
        }
        delete b;
    });
}

size_t PixelBufferPool::idleCount() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->idle.size();
}

size_t PixelBufferPool::createdCount() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->created;
}

}  // namespace kx
