#pragma once

// The one way this code base includes Vulkan-Hpp. The loader is opened at run
// time, so every Vulkan call goes through function pointers: the default
// dispatcher must be the dynamic one in every translation unit, or units
// would disagree on what vk::DispatchLoaderDynamic's default storage is.

#if defined(VULKAN_HPP_DISPATCH_LOADER_DYNAMIC) && VULKAN_HPP_DISPATCH_LOADER_DYNAMIC != 1
#error "Vulkan-Hpp must be configured with the dynamic default dispatcher"
#endif

#ifndef VULKAN_HPP_DISPATCH_LOADER_DYNAMIC
#define VULKAN_HPP_DISPATCH_LOADER_DYNAMIC 1
#endif

#ifdef VULKAN_HPP
#error "vulkan.hpp was included before base/gpu/libgpu/vulkan/vulkan_hpp.h"
#endif

#include <vulkan/vulkan.hpp>
#include <vulkan/vulkan_raii.hpp>

// The process-wide dispatcher: global entry points come from the device
// enumeration, instance and device entry points from the instance context
// created last.
#define VKF VULKAN_HPP_DEFAULT_DISPATCHER
