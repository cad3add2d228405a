#pragma once

#include <QString>

// Where one server's connection stands. A server without a status has been
// neither connected nor disconnected in this run.
struct MCPConnectionStatus {
    enum class State { error, disconnected, connecting, connected };

    State state = State::disconnected;
    QString errorText; // error only: the failure as the user reads it
    // connected only: what happened to the connection meanwhile (the server
    // forgot the session and a new one began); empty when nothing did.
    QString note;

    static MCPConnectionStatus error(QString text) { return {State::error, std::move(text), {}}; }
    static MCPConnectionStatus disconnected() { return {State::disconnected, {}, {}}; }
    static MCPConnectionStatus connecting() { return {State::connecting, {}, {}}; }
    static MCPConnectionStatus connected(QString note = {}) { return {State::connected, {}, std::move(note)}; }

    bool isConnected() const { return state == State::connected; }
    bool operator==(const MCPConnectionStatus& other) const = default;
};
