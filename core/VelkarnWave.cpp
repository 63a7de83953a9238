// The wave server (udp mode) and the retention sweep of old hour folders.
#include "AEErrors.h"
#include "AERetention.h"
#include "AEWaveServer.h"
#include "VelkarnCore.h"

void TVelkarn::ActivateWaveServer() {
  if (!FWaveServer)
    FWaveServer =
        std::make_unique<TAEWaveServer>(FSettings, FStats.WaveRequests.Atomic(), FStats.WaveServed.Atomic());
  FWaveServer->Activate(FSettings.WaveServerPort);
}

void TVelkarn::DeactivateWaveServer() {
  if (FWaveServer && FWaveServer->Active()) FWaveServer->Deactivate();
}

void TVelkarn::StartRetention() {
  if (FSettings.RetentionHours <= 0 || FRetention) return;  // kept for good: no sweep, ever
  FRetention = std::make_unique<TAERetentionThread>(
      [this](std::stop_token stop) {
        SweepRetention(FSettings.DataRoot, FSettings.RetentionHours, NowFileTime(), stop);
      },
      [this](const std::exception& e) { ReportLoopError(DescribeException(e)); }, std::chrono::minutes(1));
}

