// Qt properties for QML in one line each: READ, WRITE and NOTIFY, where the setter stores and signals only
// when the new value differs from the stored one (lists compare element by element).
//
//   IVRA_QML_PROPERTY(bool, isConnected, IsConnected)        isConnected(), setIsConnected(v),
//                                                             isConnectedChanged(bool value)
//   IVRA_QML_PROPERTY_NOARG(QString, name, Name)             the same with nameChanged() (no argument)
//
// The stored member is m_<name>, value-initialised; a class sets other start values in its constructor.
#pragma once

#define IVRA_QML_PROPERTY(Type, name, Name)                                         \
    Q_PROPERTY(Type name READ name WRITE set##Name NOTIFY name##Changed)            \
public:                                                                             \
    Type name() const { return m_##name; }                                          \
    void set##Name(Type const& value) {                                             \
        if (m_##name == value) return;                                              \
        m_##name = value;                                                           \
        emit name##Changed(m_##name);                                               \
    }                                                                               \
    Q_SIGNAL void name##Changed(Type value);                                        \
                                                                                    \
private:                                                                            \
    Type m_##name{};

#define IVRA_QML_PROPERTY_NOARG(Type, name, Name)                                   \
    Q_PROPERTY(Type name READ name WRITE set##Name NOTIFY name##Changed)            \
public:                                                                             \
    Type name() const { return m_##name; }                                          \
    void set##Name(Type const& value) {                                             \
        if (m_##name == value) return;                                              \
        m_##name = value;                                                           \
        emit name##Changed();                                                       \
    }                                                                               \
    Q_SIGNAL void name##Changed();                                                  \
                                                                                    \
private:                                                                            \
    Type m_##name{};
