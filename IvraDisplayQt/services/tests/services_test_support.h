// What the controller-service tests share: a private IVRA_ROOT, a settings store in it, and recording
// doubles of the main object's port, the elevation and the link opener.
#pragma once

#include "IvraDisplayQt/services/IvraControllerPort.h"
#include "IvraDisplayQt/services/IvraElevation.h"
#include "IvraDisplayQt/services/IvraUpdates.h"
#include "Subsystems/utility/IvraSettingsStore.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

struct RecordingController : IvraControllerPort {
    bool answer = false;
    std::vector<std::wstring> prompts;   // titles of the yes/no prompts
    std::vector<std::wstring> messages;  // texts of the generic messages
    std::vector<std::wstring> events;    // analytics events
    int refreshes = 0;
    bool showYesNoPrompt(const std::wstring& title, const std::wstring&, bool) override {
        prompts.push_back(title);
        return answer;
    }
    void showGenericMessage(const std::wstring&, const std::wstring& text) override { messages.push_back(text); }
    void refreshAnalyticsLoginProperty() override { ++refreshes; }
    void reportGenericAnalyticEvent(const std::wstring& name) override { events.push_back(name); }
};

struct RecordingElevation : IvraElevation {
    bool result = true;
    std::function<void()> whileRunning;  // what the elevated program does
    std::vector<std::vector<std::string>> calls;  // program, then arguments
    bool Start(const std::string& program, const std::vector<std::string>& args) override { return Record(program, args); }
    bool Run(const std::string& program, const std::vector<std::string>& args) override { return Record(program, args); }
    bool Record(const std::string& program, const std::vector<std::string>& args) {
        std::vector<std::string> c = {program};
        c.insert(c.end(), args.begin(), args.end());
        calls.push_back(c);
        if (result && whileRunning) whileRunning();
        return result;
    }
};

struct RecordingOpener : IvraLinkOpener {
    std::vector<std::wstring> urls, mails;
    bool OpenURL(const std::wstring& url) override {
        urls.push_back(url);
        return true;
    }
    bool OpenMailURI(const std::wstring& uri) override {
        mails.push_back(uri);
        return true;
    }
};

class ServicesTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/ivra-services-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_root = tmpl;
        setenv("IVRA_ROOT", m_root.c_str(), 1);
        m_settings = std::make_unique<IvraSettingsStore>();
    }
    void TearDown() override {
        m_settings.reset();
        unsetenv("IVRA_ROOT");
        std::filesystem::remove_all(m_root);
    }
    QVariant Value(const char* key) { return m_settings->value(IvraSettingsStore::MainStore, key); }
    std::string m_root;
    std::unique_ptr<IvraSettingsStore> m_settings;
    RecordingController m_controller;
    RecordingElevation m_elevation;
};
