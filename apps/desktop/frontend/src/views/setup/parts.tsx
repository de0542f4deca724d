import type { ReactNode } from "react";
import { motion, useReducedMotion } from "motion/react";
import { ArrowLeft, ArrowRight, Check } from "lucide-react";
import type { Task } from "../../lib/types";
import { AlertIcon } from "../../ui/components";
import { ease, spring } from "../../ui/motion";

export function StepHeading({ index, title, lead }: { index: number; title: string; lead?: ReactNode }) {
  return (
    <div className="s-heading">
      <div className="s-kicker">
        Etapa {index + 1} de 5
      </div>
      <h1 className="s-title">{title}</h1>
      {lead && <p className="s-lead">{lead}</p>}
    </div>
  );
}

export function StepFoot({ onBack, children }: { onBack?: () => void; children?: ReactNode }) {
  return (
    <div className="s-foot">
      {onBack ? (
        <button type="button" className="sbtn sbtn-ghost" onClick={onBack}>
          <ArrowLeft size={16} /> Voltar
        </button>
      ) : (
        <span />
      )}
      <div className="s-foot-actions">{children}</div>
    </div>
  );
}

export function ContinueButton({ label = "Continuar", disabled, onClick }: { label?: string; disabled?: boolean; onClick?: () => void }) {
  return (
    <button type="button" className="sbtn sbtn-primary" disabled={disabled} onClick={onClick}>
      {label} <ArrowRight size={16} />
    </button>
  );
}

export function TaskList({ tasks }: { tasks: Task[] }) {
  return (
    <ul className="tasks">
      {tasks.map((t, i) => (
        <motion.li
          key={i}
          className="task"
          data-state={t.state}
          initial={{ opacity: 0, y: 6 }}
          animate={{ opacity: 1, y: 0 }}
          transition={{ duration: 0.24, ease: ease.standard }}
        >
          <span className="task-mark">
            {t.state === "ok" ? (
              <span className="task-ok">
                <Check size={12} strokeWidth={3} />
              </span>
            ) : t.state === "run" ? (
              <span className="task-run spin" />
            ) : t.state === "fail" ? (
              <AlertIcon size={12} />
            ) : (
              <span className="task-idle" />
            )}
          </span>
          <div className="task-text">
            <div className="task-label">{t.label}</div>
            {t.detail && <div className={`task-detail${t.state === "fail" ? " tone-error" : ""}`}>{t.detail}</div>}
          </div>
        </motion.li>
      ))}
    </ul>
  );
}

/** A green disc whose white check draws itself in after the disc pops in. */
export function SuccessDisc({ size = 56, halo = false }: { size?: number; halo?: boolean }) {
  return (
    <span className="success-disc-wrap" style={{ width: size, height: size }}>
      {halo && <span className="halo" />}
      <motion.svg width={size} height={size} viewBox="0 0 56 56" initial={{ scale: 0 }} animate={{ scale: 1 }} transition={spring} aria-hidden="true">
        <circle cx="28" cy="28" r="28" fill="#12A26A" />
        <motion.path
          d="M17 29 L25 37 L40 21"
          fill="none"
          stroke="#fff"
          strokeWidth="4"
          strokeLinecap="round"
          strokeLinejoin="round"
          initial={{ pathLength: 0 }}
          animate={{ pathLength: 1 }}
          transition={{ duration: 0.45, delay: 0.25, ease: ease.standard }}
        />
      </motion.svg>
    </span>
  );
}

const CONFETTI_COLORS = ["#E8590C", "#FF7A2E", "#12A26A", "#F5C84A", "#1A1714"];

export function Confetti() {
  const reduce = useReducedMotion();
  if (reduce) return null;
  return (
    <div className="confetti" aria-hidden="true">
      {Array.from({ length: 16 }, (_, i) => (
        <motion.span
          key={i}
          className="confetti-piece"
          style={{ left: `${(i * 37) % 100}%`, background: CONFETTI_COLORS[i % 5] }}
          initial={{ y: -20, opacity: 0, rotate: 0 }}
          animate={{ y: 260, opacity: [0, 1, 1, 0], rotate: i % 2 ? 240 : -240 }}
          transition={{ duration: 2.6, ease: ease.exit, delay: (i % 8) * 0.08 }}
        />
      ))}
    </div>
  );
}

const BARS: [number, number][] = [
  [0, 3], [6, 2], [11, 5], [19, 2], [24, 3], [30, 6], [39, 2], [44, 4], [51, 2],
  [56, 5], [64, 3], [70, 2], [75, 6], [84, 2], [89, 4], [96, 3], [102, 2], [107, 5],
];

export function LabelIllustration() {
  const reduce = useReducedMotion();
  return (
    <svg width="244" height="250" viewBox="0 0 244 250" role="img" aria-label="Etiqueta saindo da impressora">
      <defs>
        <clipPath id="below-slot">
          <rect x="0" y="43" width="244" height="207" />
        </clipPath>
      </defs>
      <g clipPath="url(#below-slot)">
        <motion.g
          initial={reduce ? false : { y: -196 }}
          animate={{ y: 0 }}
          transition={{ duration: 1.8, ease: [0.25, 0.1, 0.25, 1], delay: 0.3 }}
        >
          <rect x="52" y="46" width="140" height="190" rx="4" fill="#fff" />
          <rect x="66" y="60" width="112" height="14" rx="2" fill="#1A1714" />
          <rect x="66" y="82" width="80" height="6" rx="3" fill="#D3CFC8" />
          <rect x="66" y="92" width="56" height="6" rx="3" fill="#D3CFC8" />
          {BARS.map(([x, w], i) => (
            <rect key={i} x={66 + x} y="104" width={w} height="52" fill="#1A1714" />
          ))}
          <text x="66" y="176" fontFamily="var(--font-mono)" fontSize="10" fill="#1A1714">
            OS 48213 · LOTE 07
          </text>
          <rect x="66" y="190" width="30" height="16" rx="4" fill="#FDF0E7" />
          <text x="72" y="202" fontFamily="var(--font-mono)" fontSize="10" fontWeight="700" fill="#C8430B">
            ZPL
          </text>
        </motion.g>
      </g>
      <rect x="22" y="6" width="200" height="46" rx="12" fill="#27231F" stroke="#3A342D" />
      <rect x="44" y="40" width="156" height="6" rx="3" fill="#0C0B0A" />
      <motion.circle
        cx="198"
        cy="22"
        r="5"
        initial={{ fill: reduce ? "#12A26A" : "#E8590C" }}
        animate={{ fill: ["#E8590C", "#3A342D", "#E8590C", "#3A342D", "#E8590C", "#12A26A"] }}
        transition={{ duration: 1.8, times: [0, 0.2, 0.4, 0.6, 0.8, 1], delay: 0.3 }}
      />
    </svg>
  );
}
