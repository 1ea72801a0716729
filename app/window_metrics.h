#pragma once
// The window's fixed measures (logical pixels).
namespace ombrel::metrics {

// The content is 640 x 680 unless an install result needs more room.
inline constexpr int kContentHeight = 680;
inline constexpr int kSideInset = 22;
inline constexpr int kTopInset = 18;
// Width of the root stack's content: 640 minus the left and right insets.
inline constexpr int kContentWidth = 596;
inline constexpr int kContentOuterWidth = kContentWidth + 2 * kSideInset;
inline constexpr int kRootSpacing = 12;
inline constexpr int kProgressWidth = 430;
inline constexpr int kLogHeight = 125;

}  // namespace ombrel::metrics
