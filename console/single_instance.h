#pragma once
#include <QObject>
#include <QString>

class QLocalServer;
class QSharedMemory;

// One console per user: the first start holds a shared-memory segment and a local
// server; a later start sends "activate" to it and exits.
class SingleInstance : public QObject {
    Q_OBJECT
public:
    explicit SingleInstance(const QString& key, QObject* parent = nullptr);
    ~SingleInstance() override;

    bool tryBecomePrimary();
    void notifyPrimary();
    bool startServer();
    QString key() const { return key_; }

signals:
    void anotherInstanceMessage(QString message);

private:
    void onNewConnection();

    QString key_;
    QLocalServer* server_ = nullptr;
    QSharedMemory* sharedMemory_ = nullptr;
};

// The per-user key: one console per user, as one per Windows session.
QString perUserInstanceKey(const QString& base);
