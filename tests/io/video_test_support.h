#pragma once

// Short test videos made at test time through GStreamer.

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "io/system_video_backend_gstreamer.h"

namespace kestrivan::io::testing {

// Runs a launch description whose last element is "filesink name=out" to
// end of stream, writing to `target`.
inline void makeTestMedia(const std::string& description, const std::filesystem::path& target) {
    detail::ensureGstreamerInitialised();
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
    ASSERT_NE(pipeline, nullptr) << (error != nullptr ? error->message : "");
    if (error != nullptr) {
        g_error_free(error);
    }
    GstElement* out = gst_bin_get_by_name(GST_BIN(pipeline), "out");
    ASSERT_NE(out, nullptr);
    g_object_set(out, "location", target.c_str(), nullptr);
    gst_object_unref(out);
    ASSERT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    GstBus* bus = gst_element_get_bus(pipeline);
    GstMessage* message =
        gst_bus_timed_pop_filtered(bus, 120 * GST_SECOND, static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    const bool eos = message != nullptr && GST_MESSAGE_TYPE(message) == GST_MESSAGE_EOS;
    if (message != nullptr) {
        gst_message_unref(message);
    }
    gst_object_unref(bus);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    ASSERT_TRUE(eos) << description;
}

}  // namespace kestrivan::io::testing
