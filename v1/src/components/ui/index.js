export { ActionButton } from './ActionButton.jsx';
export { ColorPicker } from './ColorPicker.jsx';
export { CornerItem } from './Corner.jsx';
export { DialogFrame } from './DialogFrame.jsx';
export { ModalDialog } from './ModalDialog.jsx';
export { TagChip } from './TagChip.jsx';
export { TextField } from './TextField.jsx';
export { IconButton } from './IconButton.jsx';
export { focus_if_lost, return_focus_from, useMenuFocus, useModalFocus } from './focus.js';
