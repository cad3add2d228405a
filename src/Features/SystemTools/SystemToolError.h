#pragma once

#include <QString>

#include <stdexcept>

// The failure of a command a built-in tool ran: its text is all the model is
// told (the child's trimmed error output, "Unknown error", or why the run was
// stopped), with no prefix.
class SystemToolError : public std::runtime_error {
public:
    static SystemToolError commandFailed(const QString& message) { return SystemToolError(message); }

    QString description() const { return QString::fromUtf8(what()); }

private:
    explicit SystemToolError(const QString& message)
        : std::runtime_error(message.toStdString())
    {
    }
};

// A program that could not be started at all (missing, not executable,
// arguments too long).
class ProcessLaunchError : public std::runtime_error {
public:
    // "Could not start <program>: <the error's text>".
    ProcessLaunchError(const QString& program, int errorNumber);
    ProcessLaunchError(int errorNumber, const QString& description);

    int errorNumber() const { return m_errorNumber; }
    QString description() const { return QString::fromUtf8(what()); }
    // "POSIX(2)": the error without its text, for the log.
    QString summary() const;

private:
    int m_errorNumber;
};
