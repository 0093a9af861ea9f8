import { fireEvent, render, screen } from '@testing-library/react';
import { useState } from 'react';
import { describe, expect, it, vi } from 'vitest';
import type { ModelDescriptor } from '@/lib/backend-client';
import { ModelPicker } from './ModelPicker';
import { ThinkingLevelPicker } from './ThinkingLevelPicker';
import { THINKING_LEVELS, sliderFigures, type ThinkingLevel } from './thinking-levels';

const MODELS: ModelDescriptor[] = [
  { id: 'a', displayName: 'Alpha', description: 'First model', badge: 'Default', isMaintenance: false },
  { id: 'b', displayName: 'Beta', description: '', badge: null, isMaintenance: false },
];

describe('ModelPicker', () => {
  it('a value missing from the list shows the first model; no row is marked', () => {
    render(<ModelPicker models={MODELS} value="gone" onChange={vi.fn()} />);
    fireEvent.click(screen.getByRole('button', { name: /Alpha/ }));
    const options = screen.getAllByRole('option');
    expect(options.map((o) => o.getAttribute('aria-selected'))).toEqual(['false', 'false']);
    expect(screen.getByRole('button', { name: /Alpha/ })).toBeTruthy();
  });

  it('an empty value marks the shown model', () => {
    render(<ModelPicker models={MODELS} value="" onChange={vi.fn()} />);
    fireEvent.click(screen.getByRole('button', { name: /Alpha/ }));
    expect(screen.getAllByRole('option').map((o) => o.getAttribute('aria-selected'))).toEqual(['true', 'false']);
  });

  it('an empty list reads "Select model" and opens nothing', () => {
    render(<ModelPicker models={[]} value="" onChange={vi.fn()} />);
    fireEvent.click(screen.getByRole('button', { name: 'Select model' }));
    expect(screen.queryByRole('listbox')).toBeNull();
  });

  it('choosing a model reports it and closes; a row without description or badge shows only its name', () => {
    const onChange = vi.fn();
    render(<ModelPicker models={MODELS} value="a" onChange={onChange} />);
    fireEvent.click(screen.getByRole('button', { name: /Alpha/ }));
    expect(screen.getByText('Available Models')).toBeTruthy();
    const beta = screen.getByRole('option', { name: 'Beta' });
    expect(beta.textContent).toBe('Beta');
    fireEvent.click(beta);
    expect(onChange).toHaveBeenCalledWith('b');
    expect(screen.queryByRole('listbox')).toBeNull();
  });

  it('Escape anywhere and a press outside close the list', () => {
    render(
      <div>
        <span>outside</span>
        <ModelPicker models={MODELS} value="a" onChange={vi.fn()} />
      </div>,
    );
    const chip = screen.getByRole('button', { name: /Alpha/ });
    fireEvent.click(chip);
    fireEvent.keyDown(document.body, { key: 'Escape' });
    expect(screen.queryByRole('listbox')).toBeNull();
    fireEvent.click(chip);
    fireEvent.mouseDown(screen.getByRole('option', { name: /Beta/ }));
    expect(screen.queryByRole('listbox')).not.toBeNull();
    fireEvent.mouseDown(screen.getByText('outside'));
    expect(screen.queryByRole('listbox')).toBeNull();
  });

  it('listens to the document only while open', () => {
    const add = vi.spyOn(document, 'addEventListener');
    render(<ModelPicker models={MODELS} value="a" onChange={vi.fn()} />);
    expect(add.mock.calls.filter(([t]) => t === 'mousedown' || t === 'keydown')).toEqual([]);
    fireEvent.click(screen.getByRole('button', { name: /Alpha/ }));
    expect(add.mock.calls.filter(([t]) => t === 'mousedown' || t === 'keydown').length).toBe(2);
  });
});

function Controlled({ start }: { start: ThinkingLevel }) {
  const [level, setLevel] = useState<ThinkingLevel>(start);
  return <ThinkingLevelPicker value={level} onChange={setLevel} />;
}

describe('ThinkingLevelPicker', () => {
  it('moving the slider changes the level and keeps the popover open', () => {
    const { container } = render(<Controlled start="middle" />);
    fireEvent.click(screen.getByRole('button', { name: 'Middle' }));
    expect(screen.getByText('Middle thinking')).toBeTruthy();
    const expected = [3, 6, 10, 15, 21];
    for (let p = 0; p <= 4; p++) {
      fireEvent.change(screen.getByRole('slider', { name: 'Thinking effort' }), { target: { value: String(p) } });
      expect(container.querySelectorAll('.thinking-particle').length).toBe(expected[p]);
      expect((screen.getByTestId('thinking-thumb') as HTMLElement).style.left).toBe(`${p * 25}%`);
    }
    expect(screen.getByText('Super thinking')).toBeTruthy();
    expect(screen.getByText('Deepest reasoning — decomposes, self-checks')).toBeTruthy();
  });

  it('Escape closes the popover', () => {
    render(<Controlled start="low" />);
    fireEvent.click(screen.getByRole('button', { name: 'Low' }));
    fireEvent.keyDown(window.document, { key: 'Escape' });
    expect(screen.queryByRole('slider')).toBeNull();
  });
});

describe('slider figures', () => {
  it.each([
    [0, 12, 4, 1.2],
    [1, 13.5, 4, 1.0],
    [2, 15, 5, 0.8],
    [3, 16.5, 5, 0.6],
    [4, 18, 6, 0.4],
  ])('position %i: thumb %f px, particles %i px every %f s', (p, thumb, size, cycle) => {
    const fig = sliderFigures(THINKING_LEVELS[p].level);
    expect(fig.thumbDiameter).toBe(thumb);
    expect(fig.particles[0].size).toBe(size);
    expect(fig.particles[0].cycleS).toBeCloseTo(cycle);
    expect(fig.glow).toBe(`color-mix(in srgb, ${THINKING_LEVELS[p].color} 53%, transparent)`);
  });

  it('particles drift 2, -3, 4, -5, 6, -2, 3 … and start evenly over a cycle', () => {
    const fig = sliderFigures('high');
    expect(fig.particles.slice(0, 7).map((q) => q.driftPx)).toEqual([2, -3, 4, -5, 6, -2, 3]);
    expect(fig.particles[5].delayS).toBeCloseTo((5 * 0.8) / 10);
  });

  it('an unknown value sits at the start without particles', () => {
    expect(sliderFigures('nope').particles).toEqual([]);
    expect(sliderFigures('nope').leftPercent).toBe(0);
  });
});
