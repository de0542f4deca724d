import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { MotionConfig } from "motion/react";
import "./styles.css";
import "./ui/layout.css";
import "./views/setup/setup.css";
import { connectBridge, installDragRegions } from "./shell/bridge";
import { Popover } from "./views/Popover";
import { MainPanel } from "./views/main/MainPanel";
import { SetupWizard } from "./views/setup/SetupWizard";

const view = new URLSearchParams(window.location.search).get("view");
if (view === "popover") document.body.classList.add("popover");
if (view === "setup") document.body.classList.add("setup-view");

window.addEventListener("contextmenu", (e) => e.preventDefault());
connectBridge();
installDragRegions();

const root = document.getElementById("root");
if (root) {
  createRoot(root).render(
    <StrictMode>
      <MotionConfig reducedMotion="user">
        {view === "popover" ? <Popover /> : view === "setup" ? <SetupWizard /> : <MainPanel />}
      </MotionConfig>
    </StrictMode>,
  );
}
